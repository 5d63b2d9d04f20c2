#pragma once
// One screen session of the viewer: the record it shares with the window,
// and the task that keeps it connected to the machine's agent.
//
// The task opens the screen (mesh/session/screen_opening.hpp), runs the
// stream reader until the connection ends, and reconnects with waits of
// 0.5, 1, 2, 4 and then 8 seconds. A reconnection episode starts at the
// first loss, or at a loss after more than 5 seconds of viewing; it gives up
// when an attempt fails 45 seconds (the desktop is not ready) or 600 seconds
// (anything else) after the episode began. A refusal, and any failure of the
// very first opening, ends the session at once with its text.
//
// Closing the viewer's input channel ends the session: its sending side is
// finished (the agent gets up to 500 ms to take that) and the connection is
// closed with "done".

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "proto/screen_msg.hpp"
#include "screen/viewer.hpp"

namespace quorvel::desktop {

enum class ScreenStatus : std::uint8_t { connecting, showing, reconnecting, failed };

struct ScreenSession {
  // The remote picture and what the helper tells beside it (own lock).
  screen::ScreenView view;

  struct State {
    ScreenStatus status = ScreenStatus::connecting;
    std::string failure;
    // Counts the connections of the session.
    std::uint64_t connection = 0;
  };
  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set_status(ScreenStatus status, std::string failure = {});
  std::uint64_t next_connection();

 private:
  mutable std::mutex mutex_;
  State state_;
};

inline constexpr auto first_connect_limit = std::chrono::seconds(30);
inline constexpr auto reconnect_limit = std::chrono::seconds(10);
inline constexpr auto not_ready_window = std::chrono::seconds(45);
inline constexpr auto other_failure_window = std::chrono::seconds(600);

Task<void> screen_session_task(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<ScreenSession> session,
                               p2p::EndpointId machine, Channel<proto::ScreenInput> inputs, bool view_only,
                               std::optional<std::uint32_t> monitor);

}  // namespace quorvel::desktop
