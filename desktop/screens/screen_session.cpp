#include "desktop/screens/screen_session.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/control/watch_retry.hpp"
#include "mesh/session/screen_opening.hpp"

namespace quorvel::desktop {
namespace {

using Steady = std::chrono::steady_clock;

constexpr auto screen_keep_alive = std::chrono::seconds(10);

const Logger& log() {
  static const Logger l = log_for("quorvel::viewer");
  return l;
}

// While no connection is up: what the viewer sends goes nowhere, and the
// channel's close ends the wait.
Task<void> discard_screen_input(Channel<proto::ScreenInput> inputs) {
  for (;;) {
    auto item = co_await inputs.recv();
    if (!item) co_return;
  }
}

Task<void> sleep_for(Duration d) { co_await real_clock().sleep(d); }

Task<void> finish_within(SendStream& send, Duration limit) {
  auto finished = co_await with_timeout(limit, send.finish());
  (void)finished;
}

}  // namespace

void ScreenSession::set_status(ScreenStatus status, std::string failure) {
  {
    std::lock_guard lock(mutex_);
    state_.status = status;
    state_.failure = std::move(failure);
  }
  if (view.on_change) view.on_change();
}

std::uint64_t ScreenSession::next_connection() {
  std::lock_guard lock(mutex_);
  return ++state_.connection;
}

Task<void> screen_session_task(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<ScreenSession> session,
                               p2p::EndpointId machine, Channel<proto::ScreenInput> inputs, bool view_only,
                               std::optional<std::uint32_t> monitor) {
  std::optional<Steady::time_point> lost_since;
  std::uint32_t attempts = 0;
  for (;;) {
    // Connect.
    const auto limit =
        lost_since ? std::chrono::nanoseconds(reconnect_limit) : std::chrono::nanoseconds(first_connect_limit);
    auto opened = co_await mesh::session::open_screen_session(endpoint, machine, limit, view_only, monitor);
    if (inputs.closed()) {
      if (opened) opened->connection->close(0, "done");
      co_return;
    }
    std::optional<std::pair<std::string, Duration>> pending;
    if (opened) {
      const auto connected_at = Steady::now();
      session->next_connection();
      session->set_status(ScreenStatus::showing);
      auto conn = opened->connection;
      // A still screen sends nothing for long; the connection must outlive that.
      conn->set_keep_alive(screen_keep_alive);
      auto ended = co_await screen::read_screen_frames(session->view, inputs, *opened->stream.send,
                                                       *opened->stream.recv);
      if (ended.inputs_closed) {
        co_await finish_within(*opened->stream.send, std::chrono::milliseconds(500));
        conn->close(0, "done");
        co_return;
      }
      conn->close(0, "done");
      log().info("the screen of the machine ended: {}", ended.text);
      bool said = false;
      {
        std::lock_guard lock(session->view.mutex);
        said = session->view.problem.has_value();
      }
      // The helper's own last word, and a picture the viewer refused, end
      // the session: connecting again would meet the same.
      if (said || ended.text.rfind("a picture of a screen", 0) == 0) {
        session->set_status(ScreenStatus::failed, ended.text);
        co_return;
      }
      if (!lost_since || Steady::now() - connected_at > std::chrono::seconds(5)) {
        lost_since = Steady::now();
        attempts = 0;
      }
      std::lock_guard lock(session->view.mutex);
      if (!session->view.monitors.empty()) monitor = session->view.monitor;
    } else {
      const auto& failure = opened.error();
      const std::string text = mesh::session::failure_text(failure);
      if (std::holds_alternative<mesh::session::ScreenRefused>(failure)) {
        session->set_status(ScreenStatus::failed, text);
        co_return;
      }
      pending.emplace(text, std::holds_alternative<mesh::session::ScreenUnavailable>(failure)
                                ? Duration(not_ready_window)
                                : Duration(other_failure_window));
    }
    // Decide.
    if (pending && (!lost_since || Steady::now() - *lost_since >= pending->second)) {
      session->set_status(ScreenStatus::failed, pending->first);
      co_return;
    }
    session->set_status(ScreenStatus::reconnecting);
    const bool waited =
        co_await detail::race_first(sleep_for(mesh::doubling_delay(attempts)), discard_screen_input(inputs));
    if (!waited) co_return;
    ++attempts;
  }
}

}  // namespace quorvel::desktop
