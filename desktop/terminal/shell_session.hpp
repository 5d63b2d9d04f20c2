#pragma once
// One remote shell of a terminal pane: the record the pane and the session's
// task share, the pane's handle on it, and the task that keeps the shell.
//
// The task reaches the machine's agent, starts a login shell there (TERM
// xterm-256color), feeds everything the shell prints into the screen model,
// answers the terminal queries in it, and writes what the pane queues. When
// the connection is lost it takes the same shell up again from the output
// it already has, with waits of 0.5, 1, 2, 4 and then 8 seconds, until the
// agent's detach grace and 5 seconds more have passed since the loss. What
// was typed while the pane still showed the shell running and never left
// this computer goes once the shell is back; what went out on the lost
// connection unacknowledged, or was being written to it, is told in the
// pane as possibly lost; what is typed while the pane says that it
// reconnects goes nowhere, as the pane says.
//
// Three locks, never two held at once: the screen model, the status and the
// wanted size. The output generation grows after each chunk is in the model
// and the model's lock released, so a reader that sees it finds the output.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "desktop/terminal/terminal_screen.hpp"
#include "desktop/ui/ui_context.hpp"
#include "p2p/endpoint.hpp"
#include "proto/shell.hpp"

namespace quorvel::desktop {

enum class ShellState : std::uint8_t { connecting, running, reconnecting, exited, failed, lost };

struct ShellStatus {
  ShellState state = ShellState::connecting;
  // The re-attach attempt about to be made (reconnecting), from 1.
  std::uint32_t attempt = 0;
  std::optional<std::uint32_t> exit_code;
  // Why it failed or was lost.
  std::string text;
  // Failed or lost because the machine does not let this device use its
  // shells: a new shell would be refused alike.
  bool access_ended = false;
  bool operator==(const ShellStatus&) const = default;
};

// A shell still starting, running or taking itself up again after a lost
// connection: closing its pane or quitting the app would end it.
inline bool shell_alive(ShellState state) {
  return state == ShellState::connecting || state == ShellState::running || state == ShellState::reconnecting;
}

inline constexpr std::size_t shell_scrollback_lines = 5000;

struct ShellSession {
  ShellSession() = default;
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;
  // Gives the screen model's memory back to the system.
  ~ShellSession();

  std::mutex terminal_mutex;
  TerminalScreen terminal{80, 24, shell_scrollback_lines};
  std::atomic<std::uint64_t> output_generation{0};
  std::atomic<bool> has_run{false};
  std::shared_ptr<Repainter> repainter;

  ShellStatus status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  void set_status(ShellStatus status);
  std::pair<std::uint16_t, std::uint16_t> wanted_size() const {
    std::lock_guard lock(size_mutex_);
    return size_;
  }
  void set_wanted_size(std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(size_mutex_);
    size_ = {cols, rows};
  }
  void repaint() const {
    if (repainter) repainter->request_repaint();
  }

 private:
  mutable std::mutex status_mutex_;
  ShellStatus status_;
  mutable std::mutex size_mutex_;
  std::pair<std::uint16_t, std::uint16_t> size_{80, 24};
};

// The queue between a pane and its session's task has room for this many
// items; beyond that the pane keeps what was typed, in order, and hands it
// over as room is made, so that nothing typed is ever dropped.
inline constexpr std::size_t shell_input_queue = 1024;

// The pane's end of its session: dropping it (or close()) ends the shell.
class ShellHandle {
 public:
  ShellHandle() = default;
  ShellHandle(std::shared_ptr<ShellSession> session, Channel<proto::ShellInput> input,
              std::optional<std::string> run_as)
      : run_as_(std::move(run_as)), session_(std::move(session)), input_(std::move(input)) {}
  ShellHandle(ShellHandle&& other) noexcept { *this = std::move(other); }
  ShellHandle& operator=(ShellHandle&& other) noexcept;
  ~ShellHandle() { close(); }

  ShellSession& session() const { return *session_; }
  const std::shared_ptr<ShellSession>& shared() const { return session_; }
  const std::optional<std::string>& run_as() const { return run_as_; }
  ShellStatus status() const { return session_->status(); }

  // Typed, pasted or reported bytes; empty input and input for an ended
  // task go nowhere.
  void send(std::string_view bytes);
  // What waits for room goes first; called every frame. Whether some still
  // waits for room, so that a frame soon tries again: while the shell is
  // taken up again it waits for the shell instead, whose return repaints.
  bool flush();
  // The size the pane has room for. Before any output it is taken at once;
  // later a size must stay the same for 80 ms (so dragging a divider does not
  // reflow the remote screen every frame): until then the rest of that time
  // is returned. Taking it resizes the model (re-wrapping its text) and tells
  // the machine.
  std::optional<std::chrono::milliseconds> request_size(std::uint16_t cols, std::uint16_t rows);
  void close();

 private:
  void queue(proto::ShellInput item);
  bool reconnecting() const;

  std::optional<std::string> run_as_;
  std::shared_ptr<ShellSession> session_;
  std::optional<Channel<proto::ShellInput>> input_;
  std::deque<proto::ShellInput> held_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_size_;
  std::chrono::steady_clock::time_point pending_since_{};
};

inline constexpr auto shell_start_limit = std::chrono::seconds(30);
inline constexpr auto shell_attach_limit = std::chrono::seconds(10);
inline constexpr std::string_view shell_out_of_reach_text =
    "The machine was out of reach for too long and has stopped the shell.";
// Told in the pane once the shell is back, for what was typed as the
// connection was lost and never acknowledged.
inline std::string typed_may_be_lost_text(std::uint64_t bytes) {
  return bytes == 1 ? std::string("1 byte typed as the connection was lost may not have reached the shell; it was "
                                  "not sent again")
                    : std::to_string(bytes) +
                          " bytes typed as the connection was lost may not have reached the shell; they were not "
                          "sent again";
}
inline constexpr std::string_view shell_access_ended_text =
    "The network's rules no longer let this device use shells on this machine. An admin can give the access back.";
inline constexpr std::string_view shell_not_allowed_text =
    "The network's rules do not give this device the shell permission on this machine. An admin can give it.";

// The endpoint a session's task reaches its machine through, asked for at
// the start and at every re-attach: the app's endpoint of that moment, which
// a change of the network's relays replaces with a new one (the old one is
// closed). Null while this computer is in no network.
using EndpointSource = std::function<std::shared_ptr<p2p::Endpoint>()>;

// A new session in `Connecting`, its task spawned on `executor`. Without an
// endpoint (this computer is not in its network) it fails at once.
ShellHandle new_shell_session(boost::asio::any_io_executor executor, EndpointSource endpoint,
                              const p2p::EndpointId& machine, std::optional<std::string> run_as,
                              std::shared_ptr<Repainter> repainter);

// A new shell in the same pane: the old session's screen, size and account go
// to the new one; what the old shell left is kept above a "--- new shell ---"
// line, pushed into the history first when `clean_screen`.
ShellHandle new_shell_in_pane(boost::asio::any_io_executor executor, EndpointSource endpoint,
                              const p2p::EndpointId& machine, ShellHandle& old, bool clean_screen);

// What a pane shows about a status that is not `Running`.
struct ShellNotice {
  std::string title;
  std::string detail;
  enum class Tone : std::uint8_t { accent, amber, muted, red } tone = Tone::accent;
  bool busy = false;
  // A new shell may be offered: not where the machine refuses this device.
  bool new_shell = true;
};
// The details carry errors as the machine and the network wrote them, with
// the machine's endpoint id put back as its name.
std::optional<ShellNotice> shell_notice(const ShellStatus& status, std::string_view name,
                                        const p2p::EndpointId& machine);


}  // namespace quorvel::desktop
