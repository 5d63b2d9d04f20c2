#include "daemon/shells/shell_service.hpp"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/shells/pty_shell.hpp"
#include "p2p/connection_strand.hpp"
#include "proto/frame.hpp"
#include "proto/shell.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::daemon {
namespace {

namespace rq = proto::agent_request;
namespace ev = proto::audit_event;

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

const Logger& shell_log() {
  static const Logger l = log_for("quorveld::shell");
  return l;
}

proto::AgentAnswer error_answer(proto::ErrorCode code, std::string message) {
  return proto::agent_answer::Error{proto::ErrorBody{code, std::move(message)}};
}

std::string session_hex(const proto::SessionId& id) { return crypto::to_hex(id); }

enum class OutputEnd { exited, revoked, superseded, write_failed };

struct Serving {
  OutputEnd end = OutputEnd::superseded;
  Error error;
};

// The session's output on its way to one stream, from `position`. The
// output task sends it as it comes; the input task sends what an input
// block brought at once (a keystroke's echo that the terminal had ready),
// so that it leaves without waiting for the output task's wake-up, and with
// the keystroke's acknowledgement when that is due by then (the QUIC library
// adds an acknowledgement to a packet only once its delay has passed). One
// of them sends at a time.
class OutputSender {
 public:
  enum class Kept { all_sent, busy, ended, superseded, failed };

  OutputSender(PtyShell& shell, AgentStream& stream, std::uint64_t position, std::uint64_t generation)
      : shell_(shell), stream_(stream), position_(position), generation_(generation), sent_(position) {}

  // Sends every byte kept from the position on; with `echo_only`, only
  // when that is a little (the echo of what was typed), else the output
  // task's, so that the input task never waits behind a shell in full flow.
  Task<Kept> send_kept(bool echo_only = false) {
    if (failure_) co_return Kept::failed;
    if (sending_) co_return Kept::busy;
    if (echo_only) {
      const auto [start, end] = shell_.output_range();
      if (end - std::max(start, position_) > echo_bytes_at_most) co_return Kept::busy;
    }
    // Let go also when a send is cancelled midway (the task that lost the
    // race between input and output).
    struct Sending {
      bool& flag;
      explicit Sending(bool& f) : flag(f) { flag = true; }
      ~Sending() { flag = false; }
    } sending(sending_);
    Kept kept = Kept::all_sent;
    bool sent_any = false;
    for (;;) {
      auto slice = shell_.output_from(position_, max_shell_data_bytes);
      if (slice.generation != generation_) {
        kept = Kept::superseded;
        break;
      }
      if (slice.bytes.empty()) {
        exit_code_ = slice.exit_code;
        if (slice.ended) kept = Kept::ended;
        break;
      }
      if (echo_only && slice.bytes.size() > echo_bytes_at_most) break;
      const std::uint64_t next = slice.from + slice.bytes.size();
      proto::ShellOutput data = proto::shell_output::Data{std::move(slice.bytes)};
      auto sent = co_await proto::send_frame(*stream_.send, data);
      if (!sent) {
        // A send cancelled while it waited for room (the output task that
        // lost the race to the input's end) leaves the rest to the next one.
        auto error = sent.error().to_error();
        if (error.kind() == ErrorKind::cancelled) {
          kept = Kept::busy;
          break;
        }
        failure_ = std::move(error);
        kept = Kept::failed;
        break;
      }
      position_ = next;
      sent_any = true;
      if (stream_.quic) {
        in_stream_.emplace_back(stream_.quic->written(), next);
      } else {
        sent_ = next;
        shell_.sent_up_to(generation_, sent_);
      }
      if (echo_only) break;
    }
    // Caught up with the shell: what went into the stream is all there is
    // for now (mostly an echo), so it leaves at once rather than behind the
    // strand's queued work.
    if (sent_any && kept == Kept::all_sent && stream_.connection) p2p::send_now(*stream_.connection);
    co_return kept;
  }

  static constexpr std::uint64_t echo_bytes_at_most = 4096;

  // Whether output given to the stream may not have gone out yet.
  bool unsent() const { return !in_stream_.empty(); }

  // Waits until the oldest frame not known to have gone out to the network
  // has, and tells the shell how far the stream has sent: the shell reads
  // no further ahead of that than its read-ahead, so a flood waits in the
  // program (which Ctrl+C stops at once) rather than in the stream's buffer.
  Task<void> follow_stream() {
    if (!stream_.quic || in_stream_.empty()) co_return;
    if (auto went = co_await stream_.quic->sent_through(in_stream_.front().first); !went) {
      if (went.error().kind() != ErrorKind::cancelled) failure_ = std::move(went).error();
      co_return;
    }
    const std::uint64_t out = stream_.quic->sent_offset();
    while (!in_stream_.empty() && in_stream_.front().first <= out) {
      sent_ = in_stream_.front().second;
      in_stream_.pop_front();
    }
    shell_.sent_up_to(generation_, sent_);
  }

  std::optional<std::uint32_t> exit_code() const { return exit_code_; }
  std::uint64_t generation() const { return generation_; }
  Error failure() const { return failure_ ? *failure_ : Error("the stream failed"); }

 private:
  PtyShell& shell_;
  AgentStream& stream_;
  std::uint64_t position_;
  const std::uint64_t generation_;
  // Where the output the network has from this stream ends.
  std::uint64_t sent_;
  // The stream's offset after each frame not known to have gone out, with
  // the shell's position after it.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> in_stream_;
  bool sending_ = false;
  std::optional<Error> failure_;
  std::optional<std::uint32_t> exit_code_;
};

// Returns once another stream has taken the session up.
Task<void> until_taken_over(const PtyShell& shell, std::uint64_t generation) {
  for (;;) {
    const auto seen = shell.changed().epoch();
    if (shell.generation() != generation) co_return;
    co_await shell.changed().wait(seen);
  }
}

// Sends the session's output until the shell's end has gone out or another
// stream took the session up. A shell stopped because its peer lost the
// permission (the revocation watcher stops those) ends with the stream
// reset with 403, so that the peer learns its access ended, not that the
// shell ended by itself.
Task<void> send_output(PtyShell& shell, AgentStream& stream, OutputSender& sender, Serving& out,
                       const std::function<bool()>& still_allowed) {
  for (;;) {
    const auto seen = shell.changed().epoch();
    const auto kept = co_await sender.send_kept();
    switch (kept) {
      case OutputSender::Kept::superseded:
        out.end = OutputEnd::superseded;
        co_return;
      case OutputSender::Kept::failed:
        out = {OutputEnd::write_failed, sender.failure()};
        co_return;
      case OutputSender::Kept::ended: {
        if (!still_allowed()) {
          if (stream.quic) (void)stream.quic->reset(shell_refused_code);
          out.end = OutputEnd::revoked;
          co_return;
        }
        proto::ShellOutput exit = proto::shell_output::Exit{sender.exit_code()};
        if (auto sent = co_await proto::send_frame(*stream.send, exit); !sent) {
          out = {OutputEnd::write_failed, sent.error().to_error()};
          co_return;
        }
        (void)co_await finish_agent_stream(stream);
        out.end = OutputEnd::exited;
        co_return;
      }
      case OutputSender::Kept::all_sent:
      case OutputSender::Kept::busy:
        break;
    }
    if (sender.unsent() && shell.read_ahead_full()) {
      // The stream may wait long for the network (a connection gone
      // quiet); a newer attachment ends that wait at once.
      co_await detail::race_first(sender.follow_stream(), until_taken_over(shell, sender.generation()));
      continue;
    }
    co_await shell.changed().wait(seen);
  }
}

Task<void> pump_input(PtyShell& shell, RecvStream& recv, OutputSender& sender, std::optional<bool>& closed) {
  const std::function<Task<void>()> send_echo = [&sender]() -> Task<void> { (void)co_await sender.send_kept(true); };
  closed = co_await serve_shell_input(shell, recv, send_echo);
  if (*closed || !shell.exited()) co_return;
  // The input went while the shell ended: its last output and its end still
  // go out, by the output task, which is left to finish rather than cut off
  // in the middle of a frame that waits for room.
  const Notifier never;
  co_await never.wait(never.epoch());
}

void log_detached(const Agent& agent, const proto::EndpointId& peer, const PtyShell& shell) {
  log().info("shell detached; resumable for {}s peer={} program={}", agent.sessions->grace().count(),
             crypto::format_endpoint_id(peer), shell.program());
}

void end_shell(const Agent& agent, const proto::EndpointId& peer, const PtyShell& shell, const char* reason) {
  agent.sessions->end_session(shell.id());
  append_audit_record(*agent.audit, peer, ev::ShellEnd{session_hex(shell.id()), reason});
}

Task<Result<void>> serve_session(ServedRequest& served, std::shared_ptr<PtyShell> shell, std::uint64_t position) {
  const Agent& agent = served.agent;
  // The rules may have changed while the shell was started or found.
  if (!agent.trust->peer_permissions(served.peer).has(proto::Permissions::shell))
    agent.sessions->stop_peer_shells(served.peer);
  const std::uint64_t generation = shell->attach(position);
  const std::function<bool()> still_allowed = [&agent, peer = served.peer] {
    return agent.trust->peer_permissions(peer).has(proto::Permissions::shell);
  };

  Serving serving;
  std::optional<bool> closed;
  OutputSender sender(*shell, served.stream, position, generation);
  const bool output_first = co_await detail::race_first(send_output(*shell, served.stream, sender, serving, still_allowed),
                                                        pump_input(*shell, *served.stream.recv, sender, closed));

  if (!output_first && closed && !*closed && shell->exited()) {
    // The input went while the shell ended: its last output and its end
    // still go out.
    co_await send_output(*shell, served.stream, sender, serving, still_allowed);
  } else if (!output_first) {
    if (closed && *closed) {
      shell->stop();
      end_shell(agent, served.peer, *shell, "closed");
      co_return Result<void>{};
    }
    shell->detach(generation);
    log_detached(agent, served.peer, *shell);
    co_return Result<void>{};
  }

  switch (serving.end) {
    case OutputEnd::exited:
    case OutputEnd::revoked:
      end_shell(agent, served.peer, *shell, "exited");
      co_return Result<void>{};
    case OutputEnd::superseded:
      co_return Result<void>{};
    case OutputEnd::write_failed:
      break;
  }
  shell->detach(generation);
  log_detached(agent, served.peer, *shell);
  co_return fail(std::move(serving.error));
}

}  // namespace

Task<Result<void>> serve_shell(ServedRequest& served, proto::AgentRequest request) {
  const auto& start = std::get<rq::Shell>(request.kind());
  const Agent& agent = served.agent;
  const std::string program =
      start.argv && !start.argv->empty() ? start.argv->front() : default_shell();

  const auto executor = co_await boost::asio::this_coro::executor;
  Result<std::shared_ptr<PtyShell>> shell = fail("");
  if (auto refusal = agent.trust->run_as().refusal_text(program, served.account))
    shell = fail(std::move(*refusal));
  else
    shell = start_shell_session(executor, *agent.sessions, start, served.peer);
  if (!shell) {
    const std::string text = shell.error().text();
    const std::string audited = start.argv ? proto::shell_join(*start.argv) : std::string("default shell");
    append_audit_record(*agent.audit, served.peer, ev::ShellStart{"", audited, proto::outcome::Failed{text}});
    co_return co_await reply_and_finish(served.stream, error_answer(proto::ErrorCode::SpawnFailed, text));
  }

  log().info("shell started peer={} program={} cols={} rows={}", crypto::format_endpoint_id(served.peer),
             (*shell)->program(), start.cols, start.rows);
  append_audit_record(*agent.audit, served.peer,
                      ev::ShellStart{session_hex((*shell)->id()), (*shell)->program(), proto::outcome::Ok{""}});
  const proto::AgentAnswer started = proto::agent_answer::ShellStarted{
      (*shell)->program(), (*shell)->id(), static_cast<std::uint64_t>(agent.sessions->grace().count())};
  if (auto sent = co_await proto::send_frame(*served.stream.send, started); !sent)
    co_return fail(sent.error().to_error());
  co_return co_await serve_session(served, std::move(*shell), 0);
}

Task<Result<void>> serve_shell_resume(ServedRequest& served, proto::AgentRequest request) {
  const auto& attach = std::get<rq::ShellResume>(request.kind());
  const Agent& agent = served.agent;
  auto shell = std::dynamic_pointer_cast<PtyShell>(agent.sessions->find_peer_session(attach.session_id, served.peer));
  if (!shell) {
    co_return co_await reply_and_finish(served.stream,
                                        error_answer(proto::ErrorCode::InvalidRequest, "unknown or expired session"));
  }
  const auto [start, end] = shell->output_range();
  const std::uint64_t resumed_from = std::clamp(attach.offset, start, end);
  const std::uint64_t lost_bytes = resumed_from > attach.offset ? resumed_from - attach.offset : 0;
  log().info("shell reattached peer={} program={} resumed_from={} lost_bytes={}",
             crypto::format_endpoint_id(served.peer), shell->program(), resumed_from, lost_bytes);
  append_audit_record(*agent.audit, served.peer, ev::ShellAttach{session_hex(shell->id())});
  const proto::AgentAnswer attached = proto::agent_answer::ShellAttached{shell->program(), resumed_from, lost_bytes};
  if (auto sent = co_await proto::send_frame(*served.stream.send, attached); !sent)
    co_return fail(sent.error().to_error());
  (void)shell->resize(attach.cols, attach.rows);
  co_return co_await serve_session(served, std::move(shell), resumed_from);
}

Task<void> reap_detached_shells(std::weak_ptr<Sessions> weak, std::shared_ptr<AuditLog> audit) {
  std::chrono::nanoseconds period{};
  if (auto sessions = weak.lock()) period = std::chrono::nanoseconds(sessions->grace()) / 4;
  period = std::clamp<std::chrono::nanoseconds>(period, std::chrono::milliseconds(100), std::chrono::seconds(10));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto sessions = weak.lock();
    if (!sessions) co_return;
    for (auto& [id, shell] : sessions->expire_detached(std::chrono::steady_clock::now())) {
      shell_log().info("detached session expired; stopping it program={} exited={}", shell->program(),
                       shell->exited());
      shell->stop();
      append_audit_record(*audit, shell->peer(), ev::ShellEnd{session_hex(id), "expired"});
    }
    shell_log().debug("reaper tick sessions={}", sessions->size());
    sessions.reset();
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace quorvel::daemon
