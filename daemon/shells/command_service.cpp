#include "daemon/shells/command_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <span>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/shells/child_process.hpp"
#include "daemon/shells/own_program.hpp"
#include "daemon/shells/pty_shell.hpp"
#include "proto/frame.hpp"
#include "proto/run_event.hpp"

namespace quorvel::daemon {
namespace {

namespace asio = boost::asio;
namespace rq = proto::agent_request;
namespace ev = proto::audit_event;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t exec_read_bytes = 8192;
// One read of output and its frame's few bytes of length and kind fit one
// packed block, so that no frame leaves as a full block and a tiny one.
constexpr std::size_t run_read_bytes = 65'536 - 64;
// Reads of output one read call takes at once.
constexpr std::size_t run_reads_at_once = 4;
constexpr std::size_t run_input_bytes = 8192;
constexpr std::size_t run_events_waiting = 4;
constexpr auto output_grace = std::chrono::seconds(2);

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

proto::AgentAnswer error_answer(proto::ErrorCode code, std::string message) {
  return proto::agent_answer::Error{proto::ErrorBody{code, std::move(message)}};
}

// A pipe end read or written by tasks of one strand; closed from any
// thread through that strand.
struct PipeEnd {
  asio::strand<asio::any_io_executor> strand;
  Descriptor descriptor;
  PipeEnd(asio::strand<asio::any_io_executor> s, int fd) : strand(s), descriptor(s, fd) {}
};

// The strand a request runs on (its connection's), so that the pipes and
// the stream hand bytes to each other on one thread; a new strand for a
// request that runs on none.
asio::strand<asio::any_io_executor> strand_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return *strand;
  return asio::make_strand(executor);
}

void cancel_on_strand(const std::shared_ptr<PipeEnd>& end) {
  asio::dispatch(end->strand, [end] {
    boost::system::error_code ignored;
    end->descriptor.cancel(ignored);
  });
}

// What one exec output reader collected.
struct Captured {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  bool truncated = false;
  std::optional<std::string> read_error;
  std::atomic<bool> done{false};
  Notifier finished;
};

Task<void> collect_output(std::shared_ptr<PipeEnd> pipe, std::shared_ptr<Captured> into, std::size_t cap) {
  std::vector<std::uint8_t> buf(exec_read_bytes);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe->descriptor.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::lock_guard lock(into->mutex);
      const std::size_t room = into->bytes.size() >= cap ? 0 : cap - into->bytes.size();
      if (n > room) into->truncated = true;
      into->bytes.insert(into->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(room, n)));
    }
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
        std::lock_guard lock(into->mutex);
        into->read_error = ec.message();
      }
      break;
    }
  }
  into->done.store(true);
  into->finished.notify_all();
}

// The collected bytes and whether they were cut; the read error, if any.
std::optional<std::string> take_captured(Captured& c, bool late, std::vector<std::uint8_t>& bytes, bool& truncated) {
  std::lock_guard lock(c.mutex);
  if (c.read_error) return c.read_error;
  bytes = std::move(c.bytes);
  c.bytes.clear();
  truncated = c.truncated || late;
  return std::nullopt;
}

Task<void> until_done(std::shared_ptr<Captured> c) {
  for (;;) {
    const auto seen = c->finished.epoch();
    if (c->done.load()) co_return;
    co_await c->finished.wait(seen);
  }
}

// The child's end with the time limit, or the time limit.
struct Ended {
  Result<ExitStatus> status = fail("not ended");
  bool timed_out = false;
};

Task<void> wait_under_limit(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds limit, Ended& out) {
  auto status = co_await with_timeout(limit, child->wait());
  if (!status && status.error().kind() == ErrorKind::timed_out) {
    out.timed_out = true;
    co_await child->stop();
    out.status = ExitStatus{std::nullopt, SIGKILL};
    co_return;
  }
  out.status = std::move(status);
}

Task<void> until_permission_lost(PermissionCheck check) { co_await wait_permission_lost(std::move(check)); }

struct Pipes {
  int read = -1;
  int write = -1;
  ~Pipes() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

Result<void> open_pipe(Pipes& p) {
  auto made = QV_TRY(make_pipe());
  p.read = made.first;
  p.write = made.second;
  return {};
}

// A program that writes fast (a `cat` of a large file) runs ahead of the
// reader by this much instead of by the system's default of 64 KiB, so it
// and the stream do not take turns waking each other for every read. A
// system whose limit is lower keeps its default.
constexpr int output_pipe_bytes = 1 << 20;

Result<void> open_all(Pipes& in, Pipes& out, Pipes& err) {
  QV_TRY(open_pipe(in));
  QV_TRY(open_pipe(out));
  (void)::fcntl(out.read, F_SETPIPE_SZ, output_pipe_bytes);
  return open_pipe(err);
}

}  // namespace

std::optional<std::string> check_command_line(const std::vector<std::string>& argv, std::uint64_t timeout_ms) {
  if (argv.empty()) return "argv is empty";
  if (trim(argv.front()).empty()) return "program name is empty";
  if (argv.size() > max_command_words) return fmt::format("at most {} arguments allowed", max_command_words);
  for (const auto& word : argv) {
    if (word.size() > max_command_word_bytes || word.find('\0') != std::string::npos) {
      // The first 40 characters, not cutting one in two.
      std::size_t end = 0;
      for (int chars = 0; end < word.size() && chars < 40; ++chars) {
        ++end;
        while (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) ++end;
      }
      return fmt::format("argument too long or contains NUL: {}…", word.substr(0, end));
    }
  }
  if (timeout_ms > max_exec_timeout_ms) return fmt::format("timeout above {} ms", max_exec_timeout_ms);
  return std::nullopt;
}

std::optional<std::string> check_command_text(const std::string& command) {
  if (trim(command).empty() || command.find('\0') != std::string::npos) return "the command is empty or contains NUL";
  if (command.size() > max_command_text_bytes)
    return fmt::format("the command is longer than {} bytes; send it as input instead", max_command_text_bytes);
  return std::nullopt;
}

std::uint64_t exec_output_cap(std::uint64_t requested) {
  return requested == 0 || requested >= max_exec_output_bytes ? max_exec_output_bytes : requested;
}

Task<proto::AgentAnswer> serve_exec(ServedRequest& served, const proto::AgentRequest& request) {
  const auto& exec = std::get<rq::Exec>(request.kind());
  const Agent& agent = served.agent;
  const std::optional<std::string> program =
      exec.argv.empty() ? std::nullopt : std::optional<std::string>(exec.argv.front());
  if (auto refusal = agent.trust->run_as().refusal_text(program, served.account))
    co_return error_answer(proto::ErrorCode::SpawnFailed, *refusal);
  if (auto refusal = check_command_line(exec.argv, exec.timeout_ms))
    co_return error_answer(proto::ErrorCode::InvalidRequest, *refusal);
  const auto limit = std::chrono::milliseconds(exec.timeout_ms == 0 ? default_exec_timeout_ms : exec.timeout_ms);
  const std::size_t cap = static_cast<std::size_t>(exec_output_cap(exec.max_output));

  Pipes out, err;
  if (auto made = open_pipe(out); !made) co_return error_answer(proto::ErrorCode::Internal, made.error().text());
  if (auto made = open_pipe(err); !made) co_return error_answer(proto::ErrorCode::Internal, made.error().text());
  ChildSpec spec;
  spec.program = exec.argv.front();
  spec.argv = exec.argv;
  if (exec.cwd) spec.cwd = *exec.cwd;
  spec.stdout_fd = out.write;
  spec.stderr_fd = err.write;
  spec.own_group = true;
  run_own_program(spec, agent.state_dir);

  const auto started = std::chrono::steady_clock::now();
  auto pid = spawn_child(spec);
  if (!pid)
    co_return error_answer(proto::ErrorCode::SpawnFailed, fmt::format("{}: {}", exec.argv.front(), pid.error().text()));
  auto child = std::make_shared<ChildProcess>(*pid, true);
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto out_pipe = std::make_shared<PipeEnd>(strand, std::exchange(out.read, -1));
  auto err_pipe = std::make_shared<PipeEnd>(strand, std::exchange(err.read, -1));
  auto out_bytes = std::make_shared<Captured>();
  auto err_bytes = std::make_shared<Captured>();
  asio::co_spawn(strand, collect_output(out_pipe, out_bytes, cap), asio::detached);
  asio::co_spawn(strand, collect_output(err_pipe, err_bytes, cap), asio::detached);
  // Readers left behind are stopped when the answer goes.
  struct StopReaders {
    std::shared_ptr<PipeEnd> a, b;
    ~StopReaders() {
      cancel_on_strand(a);
      cancel_on_strand(b);
    }
  } stop_readers{out_pipe, err_pipe};

  Ended ended;
  const PermissionCheck check{agent.trust, served.peer, proto::Permission::Exec};
  const bool ran = co_await detail::race_first(wait_under_limit(child, limit, ended), until_permission_lost(check));
  if (!ran) {
    co_await child->stop();
    log().warn("command stopped: the device lost the exec permission peer={}", crypto::format_endpoint_id(served.peer));
    co_return error_answer(proto::ErrorCode::Forbidden, permission_lost_error(check).text());
  }
  if (!ended.status) co_return error_answer(proto::ErrorCode::Internal, ended.status.error().text());

  // A reader still going 2 s after the end (a process left behind holds the
  // pipe) marks both outputs as cut.
  const bool late = !co_await with_timeout(output_grace, until_done(out_bytes)) ||
                    !co_await with_timeout(output_grace, until_done(err_bytes));
  proto::ExecResult result;
  result.exit_code = ended.status->code;
  result.timed_out = ended.timed_out;
  if (auto failed = take_captured(*out_bytes, late, result.stdout, result.stdout_truncated))
    co_return error_answer(proto::ErrorCode::Internal, "reading output: " + *failed);
  if (auto failed = take_captured(*err_bytes, late, result.stderr, result.stderr_truncated))
    co_return error_answer(proto::ErrorCode::Internal, "reading output: " + *failed);
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return proto::agent_answer::Exec{std::move(result)};
}

// ---- run --------------------------------------------------------------------

namespace {

Task<void> forward_output(std::shared_ptr<PipeEnd> pipe, bool is_stdout, Channel<proto::RunEvent> events,
                          std::shared_ptr<std::atomic<int>> open) {
  // Reads go straight into the events' own bytes (no copy on the way to the
  // frames). While the program writes faster than the stream takes its
  // output, one read call takes as many events' worth as the pipe holds:
  // each read that makes room wakes a writer that filled the pipe, and the
  // events of one read leave in one flush of the connection. A read that
  // finds less goes back to one event's room, so that a quiet program's
  // small outputs do not each clear room for four.
  std::size_t at_once = 1;
  for (;;) {
    std::array<std::vector<std::uint8_t>, run_reads_at_once> pieces;
    std::array<asio::mutable_buffer, run_reads_at_once> rooms;
    for (std::size_t i = 0; i < at_once; ++i) {
      pieces[i].resize(run_read_bytes);
      rooms[i] = asio::buffer(pieces[i]);
    }
    boost::system::error_code ec;
    std::size_t n = co_await pipe->descriptor.async_read_some(std::span(rooms.data(), at_once),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    at_once = n == at_once * run_read_bytes ? run_reads_at_once : 1;
    bool receiver_gone = false;
    for (std::size_t i = 0; n > 0 && !receiver_gone; ++i) {
      auto& piece = pieces[i];
      const std::size_t here = std::min(n, piece.size());
      piece.resize(here);
      n -= here;
      proto::RunEvent event = is_stdout ? proto::RunEvent(proto::run_event::Stdout{std::move(piece)})
                                        : proto::RunEvent(proto::run_event::Stderr{std::move(piece)});
      auto sent = co_await events.send(std::move(event));
      receiver_gone = !sent;
    }
    if (receiver_gone || ec) break;
  }
  if (open->fetch_sub(1) == 1) events.close();
}

// The shell, "-c" and the command line: what runs and what is audited.
std::vector<std::string> shell_words(const std::string& shell, const std::string& command) {
  return {shell, "-c", command};
}

proto::Outcome ok_outcome(std::string text) { return proto::outcome::Ok{std::move(text)}; }
proto::Outcome refused_outcome(std::string text) { return proto::outcome::Refused{std::move(text)}; }
proto::Outcome failed_outcome(std::string text) { return proto::outcome::Failed{std::move(text)}; }
proto::RunEvent exit_event(std::optional<int> code) { return proto::run_event::Exit{code}; }
proto::RunEvent failed_event(std::string text) { return proto::run_event::Failed{std::move(text)}; }

enum class RunEnd { exited, permission_lost, client_gone, failed };

struct RunOutcome {
  RunEnd end = RunEnd::failed;
  ExitStatus status;
  Error error;
};

Task<void> send_events(AgentStream& stream, Channel<proto::RunEvent> events, std::shared_ptr<ChildProcess> child,
                       RunOutcome& out) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    if (auto sent = co_await proto::send_frame(*stream.send, *event); !sent) {
      out = {RunEnd::failed, {}, sent.error().to_error()};
      co_return;
    }
  }
  auto status = co_await child->wait();
  if (!status) {
    out = {RunEnd::failed, {}, std::move(status).error()};
    co_return;
  }
  out = {RunEnd::exited, *status, {}};
}

// Copies the client's bytes to the command's input until the client ends its
// side; then the command reads the end of its input.
Task<void> copy_input(RecvStream& recv, std::shared_ptr<PipeEnd> input) {
  std::vector<std::uint8_t> buf(run_input_bytes);
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n || *n == 0) break;
    boost::system::error_code ec;
    co_await asio::async_write(input->descriptor, asio::buffer(buf.data(), *n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  input->descriptor.close(ignored);
}

Task<void> until_client_gone(AgentStream& stream, std::shared_ptr<PipeEnd> input) {
  co_await copy_input(*stream.recv, std::move(input));
  if (stream.quic) {
    (void)co_await stream.quic->stopped();
    co_return;
  }
  Notifier never;
  co_await never.wait(never.epoch());
}

Task<void> client_or_permission(AgentStream& stream, std::shared_ptr<PipeEnd> input, PermissionCheck check,
                                RunOutcome& out) {
  const bool lost = co_await detail::race_first(until_permission_lost(check), until_client_gone(stream, input));
  out.end = lost ? RunEnd::permission_lost : RunEnd::client_gone;
}

}  // namespace

Task<Result<void>> serve_run(ServedRequest& served, proto::AgentRequest request) {
  const auto& run = std::get<rq::Run>(request.kind());
  const Agent& agent = served.agent;
  const std::string shell = default_shell();
  const std::vector<std::string> argv = shell_words(shell, run.command);
  auto audit = [&](proto::Outcome outcome) {
    append_audit_record(*agent.audit, served.peer, ev::Exec{argv, run.cwd, std::move(outcome)});
  };
  // The refusal is audited here and answered below, outside any braced
  // temporary: g++ 12 destroys those twice when they span a co_await.
  std::optional<std::string> refused;
  Pipes in, out, err;
  Result<pid_t> pid = fail("not started");
  if (auto refusal = agent.trust->run_as().refusal_text(shell, served.account)) {
    audit(refused_outcome(*refusal));
    refused = std::move(refusal);
  } else if (auto bad = check_command_text(run.command)) {
    audit(failed_outcome(*bad));
    refused = std::move(bad);
  } else if (auto made = open_all(in, out, err); !made) {
    audit(failed_outcome(made.error().text()));
    refused = made.error().text();
  }
  if (refused)
    co_return co_await reply_and_finish(served.stream, error_answer(proto::ErrorCode::SpawnFailed, *refused));
  ChildSpec spec;
  spec.program = shell;
  spec.argv = argv;
  spec.cwd = run.cwd ? std::optional<std::filesystem::path>(*run.cwd) : account_home();
  spec.stdin_fd = in.read;
  spec.stdout_fd = out.write;
  spec.stderr_fd = err.write;
  spec.own_group = true;
  offer_own_program(spec, agent.state_dir);
  pid = spawn_child(spec);
  if (!pid) {
    const std::string text = pid.error().context(fmt::format("starting {}", shell)).text();
    audit(failed_outcome(text));
    co_return co_await reply_and_finish(served.stream, error_answer(proto::ErrorCode::SpawnFailed, text));
  }
  auto child = std::make_shared<ChildProcess>(*pid, true);
  ::close(std::exchange(in.read, -1));
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));

  audit(ok_outcome("started"));
  const proto::AgentAnswer started = proto::agent_answer::RunStarted{};
  if (auto sent = co_await proto::send_frame(*served.stream.send, started); !sent) {
    co_await child->stop();
    audit(failed_outcome(sent.error().text()));
    co_return fail(sent.error().to_error());
  }

  auto strand = strand_of(co_await asio::this_coro::executor);
  auto input = std::make_shared<PipeEnd>(strand, std::exchange(in.write, -1));
  auto out_pipe = std::make_shared<PipeEnd>(strand, std::exchange(out.read, -1));
  auto err_pipe = std::make_shared<PipeEnd>(strand, std::exchange(err.read, -1));
  Channel<proto::RunEvent> events(run_events_waiting);
  auto open = std::make_shared<std::atomic<int>>(2);
  asio::co_spawn(strand, forward_output(out_pipe, true, events, open), asio::detached);
  asio::co_spawn(strand, forward_output(err_pipe, false, events, open), asio::detached);

  RunOutcome outcome;
  const PermissionCheck check{agent.trust, served.peer, proto::Permission::Exec};
  co_await detail::race_first(send_events(served.stream, events, child, outcome),
                              client_or_permission(served.stream, input, check, outcome));
  events.close();
  cancel_on_strand(out_pipe);
  cancel_on_strand(err_pipe);
  if (outcome.end != RunEnd::exited) co_await child->stop();

  proto::RunEvent last;
  switch (outcome.end) {
    case RunEnd::exited:
      audit(ok_outcome(outcome.status.code ? fmt::format("exit {}", *outcome.status.code)
                                           : std::string("killed by a signal")));
      last = exit_event(outcome.status.code);
      break;
    case RunEnd::permission_lost: {
      log().warn("command stopped: the device lost the exec permission peer={}",
                 crypto::format_endpoint_id(served.peer));
      const std::string text = permission_lost_error(check).text();
      audit(failed_outcome(text));
      last = failed_event(text);
      break;
    }
    case RunEnd::client_gone:
      audit(failed_outcome("stopped: the device disconnected"));
      co_return Result<void>{};
    case RunEnd::failed:
      audit(failed_outcome(outcome.error.text()));
      co_return fail(std::move(outcome.error));
  }
  if (auto sent = co_await proto::send_frame(*served.stream.send, last); !sent) co_return fail(sent.error().to_error());
  co_return co_await finish_agent_stream(served.stream);
}

}  // namespace quorvel::daemon
