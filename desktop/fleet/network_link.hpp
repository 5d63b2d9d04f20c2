#pragma once
// The network link: what makes the app a member of its network while it
// runs. It owns the app's endpoint (rebuilt when the network's relays
// change), joins or signs in from a pasted ticket or an e-mail code, and
// keeps one long-lived watch on the control plane (control_watch.hpp),
// whose state it publishes for the window: the pages read a copy of it
// once per frame, and every change asks the window for a frame.
//
//   open               control.toml holds a membership: connecting, the
//                      connection task starts; else not in a network
//   join_with_ticket   a join key joins; a sign-in key signs the person in
//                      (in the browser, or with a code); an e-mail sign-in
//                      ticket offers the e-mail form
//   send_email_code,   the e-mail road in two steps
//   sign_in_with_code
//   start_over         back to the choices
//   leave              the membership goes, the link is out of any network

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "desktop/fleet/link_state.hpp"
#include "desktop/state/page_jobs.hpp"
#include "desktop/ui/ui_context.hpp"
#include "mesh/endpoint_builder.hpp"
#include "proto/join_ticket.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvel::desktop {

inline constexpr std::string_view paste_a_ticket_text = "paste a join ticket";
// A recovery code pasted where a ticket goes: the way back it is for.
inline constexpr std::string_view recovery_code_pasted_text =
    "that is the network\u2019s recovery code, not an invite. Sign in on this computer first, with your email "
    "address or an invite; then choose \u201cAll admins\u2019 devices are lost\u201d and type the code there";
// What a sign-in waits for, which the pane shows while it does.
inline constexpr std::string_view reaching_server_text = "Reaching the network\u2019s server\u2026";
inline constexpr std::string_view reading_rules_text = "Reading the network\u2019s rules\u2026";
inline constexpr std::string_view asking_code_text = "Asking the server to email you a code\u2026";
inline constexpr std::string_view checking_code_text = "Checking the code\u2026";

class NetworkLink : public std::enable_shared_from_this<NetworkLink> {
 public:
  struct Options {
    boost::asio::io_context* io = nullptr;
    std::filesystem::path state_dir;
    crypto::SecretKey key;
    mesh::Node node;
    std::shared_ptr<Repainter> repaint;
    // How a rebuilt endpoint binds (the tests bind 127.0.0.1).
    p2p::EndpointOptions endpoint = {};
  };
  static std::shared_ptr<NetworkLink> open(Options options);
  ~NetworkLink();

  // A copy under the lock; never fails.
  LinkSnapshot snapshot() const;
  std::shared_ptr<p2p::Endpoint> endpoint() const;
  // How its endpoint binds; another endpoint of this app binds alike.
  const p2p::EndpointOptions& endpoint_options() const { return options_.endpoint; }

  void join_with_ticket(std::string text);
  void send_email_code(std::string address);
  void sign_in_with_code(std::string code);
  void start_over();
  // Stops the link, removes control.toml and gives the device a new key
  // (device.key and the endpoint); the link is then out of any network.
  void leave();
  // Stops every task of the link and closes its endpoint.
  Task<void> close();

  // The link's tasks ask the window for a recovery code (once they made the
  // rules of a new network signed); the window takes the request once.
  void want_recovery_code() { recovery_code_wanted_ = true; }
  bool take_recovery_code_wanted() { return recovery_code_wanted_.exchange(false); }

 private:
  explicit NetworkLink(Options options);
  friend struct LinkTasks;

  void publish(const std::function<void(LinkSnapshot&)>& change);
  // What a task of generation `gen` publishes, while it is the current one.
  void task_publish(std::uint64_t gen, const std::function<void(LinkSnapshot&)>& change);
  void start(const std::function<Task<void>(std::uint64_t)>& make);
  void stop_tasks();
  // Under the lock: the sign-in's step under way from now (none once it is
  // over); the one before is logged when it took long, so that the log
  // tells what a slow sign-in waited for.
  void note_step(std::string_view step);
  // Under the lock: the state "starting", with the step under way.
  void starting_step(LinkSnapshot& s, std::string_view step);
  // A new key in device.key and for the endpoints built from now on; false
  // (the old key kept) when it cannot be written.
  bool renew_key();
  crypto::SecretKey key() const;

  Options options_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  LinkSnapshot state_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
  // Endpoints that a rebuild replaced, until their work has had its time.
  std::vector<std::shared_ptr<p2p::Endpoint>> retiring_;
  std::optional<proto::JoinTicket> email_ticket_;
  std::string step_;
  std::chrono::steady_clock::time_point step_since_{};
  TaskHandle task_;
  std::uint64_t generation_ = 0;
  // Turned true by the admin work once it turned signed rules on for the
  // network this device had just joined as its first member; only a
  // connection that follows a join or sign-in makes that check.
  std::shared_ptr<std::atomic<bool>> new_network_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> recovery_code_wanted_{false};
};

}  // namespace quorvel::desktop
