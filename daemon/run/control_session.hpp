#pragma once
// The control session: how a running machine follows its network. One
// watch stream on quorvel/control/4 (proto/control_stream.hpp) at a time:
//
//   machine -> control   Watch(DeviceInfo)
//   control -> machine   WatchEvent ...           applied by network_state.hpp
//   machine -> control   Addresses                at the start and whenever they change (5 s ticks)
//                        AuditRecords             from where the control plane asked, as they come
//   machine -> control   RunAsReport              on a connection of its own, at every change,
//                                                 one at a time and the newest last
//
// The addresses go with the machine's public IPv4 address in front once the
// network's HTTPS relays told it (daemon/https/public.hpp).
//
// An attempt has 30 s for the connection and the first message, 6 s while
// the control plane was reached before and fewer than ten attempts failed
// since. Between attempts 250 ms doubling to 5 s, with jitter; none after the
// computer slept (a wall clock that ran 30 s ahead of the monotonic one).
// Losing the control plane keeps the last access list, and so does a
// refusal that passes (busy, failing); only a message that says this
// machine is not in the network (Gone, or an Error of NotEnrolled) removes
// it, and then the session waits 60 s and tries again while the signed rules
// still list this machine, or ends. A change of the network's relays ends the session and
// the serving round (the relay notice).
//
// A refusal that says another computer runs this machine's key and is the
// one the control plane serves (proto::key_in_use_elsewhere_text: a copy of
// the state folder, one way or the other) is said once at WARN, and the
// machine leaves its relays, where the two would push each other out, and
// reports nothing; it asks again as after any refusal, on the direct way
// the refusal came by (the ticket may name the control plane by a relay
// alone), and so stays noted at the control plane while both run. Once the
// control plane serves it (the other one is gone) the session ends and the
// serving round with it, which serves again on the network's relays (the
// back-on-relays notice); so does an ask that fails off the relays, where
// it would otherwise wait for good. The machine that the control plane
// serves learns of the other one from the watch (Twins) and says so at
// WARN too.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/watch.hpp"
#include "daemon/run/agent.hpp"
#include "mesh/rules/keeper.hpp"
#include "p2p/endpoint.hpp"
#include "proto/member.hpp"

namespace quorvel::daemon {

inline constexpr auto session_tick = std::chrono::seconds(5);
inline constexpr auto expiry_tick = std::chrono::seconds(30);

struct ControlSession {
  std::shared_ptr<p2p::Endpoint> endpoint;
  Agent agent;
  std::optional<std::filesystem::path> state_dir;
  proto::EndpointId control{};
  std::shared_ptr<mesh::rules::Keeper> keeper;
  // Set once when the network's relays changed.
  Watch<bool> relays_changed{false};
  // Set once when the control plane serves this machine again after it
  // kept off its relays for another computer with its key.
  Watch<bool> back_on_relays{false};
};

// The refusal of a machine whose key the control plane serves on another
// computer; null for any other error.
const proto::ControlError* key_in_use_elsewhere(const Error& e);

// Wall clock and monotonic readings, to tell a sleep from a slow tick.
struct ClockPair {
  std::uint64_t wall_ms = 0;
  SteadyTime steady{};
};
ClockPair read_clocks(Clock& clock);
// True when the wall clock ran more than 30 s ahead of the monotonic one, or
// more than `expected` + 30 s passed; the readings are renewed.
bool detect_sleep(ClockPair& clock_pair, Clock& clock, Duration expected);

// The control plane's answer that it does not know this device.
bool is_not_enrolled(const Error& e);

// The wait after a removal: true after 60 s when the keeper's rules still
// list this machine, false at once otherwise.
Task<bool> wait_while_rules_list_machine(mesh::rules::Keeper& keeper, const proto::EndpointId& me, Clock& clock);

// Drops the control plane's access entries whose time has come, every 30 s.
Task<void> expiry_ticker(std::shared_ptr<Trust> trust);

// Sends `report` on a connection of its own; a failure is only logged.
Task<void> send_run_as_report(proto::Report report, std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control);

// The machine's reports of what commands run as, on their way to the
// control plane one at a time: two on their way at once could arrive the
// other way round and leave the control plane with the older one. A report
// given while another is on its way goes after it, and a newer one given
// meanwhile takes its place.
class RunAsReportOutbox : public std::enable_shared_from_this<RunAsReportOutbox> {
 public:
  using Send = std::function<Task<void>(proto::Report)>;
  explicit RunAsReportOutbox(Send send) : send_(std::move(send)) {}
  void post(const boost::asio::any_io_executor& executor, proto::Report report);

 private:
  static Task<void> drain(std::shared_ptr<RunAsReportOutbox> self);

  Send send_;
  std::mutex mutex_;
  std::optional<proto::Report> next_;
  bool sending_ = false;
};

// Ends only when a removal is final or the network's relays changed.
Task<void> run_control_session(ControlSession session);

}  // namespace quorvel::daemon
