#include "daemon/files/admin_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/spawn.hpp"
#include "base/file_snapshot.hpp"
#include "base/memory_stream.hpp"
#include "base/notifier.hpp"
#include "base/overload.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "daemon/files/file_change.hpp"
#include "daemon/files/listing.hpp"
#include "daemon/files/transfers.hpp"
#include "daemon/run/request_kinds.hpp"
#include "proto/admin_files.hpp"
#include "proto/frame.hpp"

extern char** environ;

namespace quorvel::daemon::files {
namespace {

namespace rq = proto::agent_request;
namespace aa = proto::agent_answer;
namespace hi = proto::helper_input;
namespace ho = proto::helper_output;
using Code = proto::ErrorCode;

constexpr std::size_t pipe_bytes = 256 * 1024;
constexpr auto start_limit = std::chrono::seconds(45);
constexpr std::size_t stderr_keep_bytes = 64 * 1024;

// ---- the helper ---------------------------------------------------------------

// The helper's stand-in for the trust state: the peer holds every
// permission until the daemon goes away.
struct HelperAccess {
  std::atomic<bool> held{true};
  Notifier changed;
  void revoke() {
    held = false;
    changed.notify_all();
  }
};

PermissionWatch helper_watch(const std::shared_ptr<HelperAccess>& access, std::string word) {
  return PermissionWatch{
      [access] { return access->held.load(); },
      [access]() -> Task<void> {
        for (;;) {
          const auto seen = access->changed.epoch();
          if (!access->held) co_return;
          co_await access->changed.wait(seen);
        }
      },
      std::move(word),
  };
}

Task<Result<void>> pump_helper_input(RecvStream& in, std::unique_ptr<SendStream> writer,
                                     std::shared_ptr<HelperAccess> access) {
  for (;;) {
    auto frame = co_await proto::recv_frame<proto::HelperInput>(in);
    if (!frame) break;
    if (auto* chunk = std::get_if<hi::Chunk>(&*frame)) {
      if (writer) {
        if (auto w = co_await write_all(*writer, chunk->bytes); !w) writer.reset();
      }
    } else if (writer) {
      (void)co_await writer->finish();
      writer.reset();
    }
  }
  access->revoke();
  if (writer) writer.reset();
  co_return Result<void>{};
}

Task<Result<void>> pump_helper_output(RecvStream& pipe, SendStream& out) {
  std::vector<std::uint8_t> buf(pipe_bytes);
  for (;;) {
    auto n = co_await pipe.read_some(buf);
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) co_return Result<void>{};
    proto::HelperOutput chunk = ho::Chunk{std::vector<std::uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(*n))};
    if (auto sent = co_await proto::send_frame(out, chunk); !sent) co_return fail(sent.error().to_error());
  }
}

Task<proto::Outcome> answer_once(SendStream& send, proto::AgentAnswer answer) {
  const proto::Outcome outcome = outcome_of_answer(answer);
  (void)co_await proto::send_frame(send, answer);
  co_return outcome;
}

template <class T>
proto::AgentAnswer answer_of(FileResult<T> result) {
  if (!result) return aa::Error{proto::ErrorBody{result.error().code, result.error().message}};
  if constexpr (std::is_same_v<T, proto::DirListing>) return aa::List{std::move(*result)};
  else return aa::Stat{std::move(*result)};
}

Task<Result<proto::Outcome>> handle_request(std::shared_ptr<Files> files, proto::FileRequest op, SendStream& send,
                                            RecvStream& recv, std::shared_ptr<HelperAccess> access) {
  TransferEnds ends{send, &recv, nullptr};
  const Protected& dirs = *files->protected_dirs;
  proto::Outcome outcome = co_await std::visit(
      Overload{
          [&](rq::Stat& r) -> Task<proto::Outcome> {
            auto result = co_await run_blocking([&] { return stat_path(dirs, r.path); });
            co_return co_await answer_once(send, answer_of(std::move(result)));
          },
          [&](rq::List& r) -> Task<proto::Outcome> {
            auto result = co_await run_blocking([&] { return list_folder(dirs, r.path); });
            co_return co_await answer_once(send, answer_of(std::move(result)));
          },
          [&](rq::Download& r) -> Task<proto::Outcome> {
            auto watch = helper_watch(access, "read");
            auto end = co_await send_download(files, {}, ends, std::move(r), std::move(watch));
            co_return std::move(end.outcome);
          },
          [&](rq::Upload& r) -> Task<proto::Outcome> {
            auto watch = helper_watch(access, "write");
            auto end = co_await receive_upload(files, {}, ends, std::move(r.request), std::move(watch));
            co_return std::move(end.outcome);
          },
          [&](rq::Change& r) -> Task<proto::Outcome> {
            auto watch = helper_watch(access, "write");
            auto result = co_await run_blocking([&] { return serve_file_change(files, {}, r.change, watch.held); });
            if (!result)
              co_return co_await answer_once(send, aa::Error{proto::ErrorBody{result.error().code,
                                                                               result.error().message}});
            co_return co_await answer_once(send, aa::Changed{std::move(*result)});
          },
      },
      op);
  (void)co_await send.finish();
  co_return outcome;
}

Task<Result<void>> serve_one_request(const std::optional<fs::path>& state_dir) {
  auto out = co_await PipeStream::open(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  auto in = co_await PipeStream::open(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));

  const auto* banner = reinterpret_cast<const std::uint8_t*>(admin_banner.data());
  if (auto w = co_await write_all(*out, std::span(banner, admin_banner.size())); !w)
    co_return fail(std::move(w).error());
  auto request = co_await proto::recv_frame<proto::FileRequest>(*in);
  if (!request) co_return fail(request.error().to_error().context("reading the request"));

  auto files = new_files_state(state_dir);
  files->admin = true;
  auto access = std::make_shared<HelperAccess>();
  MemoryDirection direction;
  direction.capacity_bytes = pipe_bytes;
  auto input = memory_stream_pair(direction, direction);
  auto output = memory_stream_pair(direction, direction);
  TaskGroup pumps(*co_await this_io_context());
  RecvStream& stdin_stream = *in;
  pumps.spawn(
      [](RecvStream& from, std::unique_ptr<SendStream> writer, std::shared_ptr<HelperAccess> a) -> Task<void> {
        (void)co_await pump_helper_input(from, std::move(writer), std::move(a));
      }(stdin_stream, std::move(input.a.send), access),
      "helper input");

  std::optional<Result<proto::Outcome>> handled;
  std::optional<Result<void>> pumped;
  auto handler = [&]() -> Task<void> {
    handled = co_await handle_request(files, std::move(*request), *output.a.send, *input.b.recv, access);
  };
  auto pump = [&]() -> Task<void> {
    pumped = co_await pump_helper_output(*output.b.recv, *out);
    // Nobody takes the answers any more: the handler's writes fail.
    if (!*pumped) output.b.recv.reset();
  };
  // Both on this task's executor, one after the other as they wait.
  TaskGroup work(*co_await this_io_context());
  work.spawn(handler(), "helper request");
  work.spawn(pump(), "helper output");
  co_await work.join();

  proto::HelperOutput last;
  if (pumped && !*pumped) {
    last = ho::Aborted{pumped->error().text()};
  } else if (!handled || !*handled) {
    last = ho::Aborted{handled ? handled->error().text() : std::string("the request did not end")};
  } else {
    last = ho::Finished{std::move(**handled)};
  }
  auto sent = co_await proto::send_frame(*out, last);
  pumps.close();
  if (!sent) co_return fail(sent.error().to_error());
  co_return Result<void>{};
}

// ---- the daemon's side ------------------------------------------------------

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

FileError refusal_of_sudo(const std::string& output, bool with_password) {
  const std::string text = utf8_lossy(output);
  const std::string low = lower_text(text);
  auto has = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return low.find(p) != std::string::npos; });
  };
  if (has({"not in the sudoers", "not allowed", "may not run", "i'm sorry"}))
    return FileError{"the account Quorvel uses on this machine may not act as its administrator",
                     Code::AdminUnavailable};
  if (!with_password) return FileError{"the machine asks for the administrator password", Code::AdminPassword};
  if (has({"incorrect", "authentication fail", "no password was provided", "try again"}))
    return FileError{"the machine did not accept the password", Code::AdminPassword};
  std::string cleaned = text;
  for (auto at = cleaned.find(sudo_prompt); at != std::string::npos; at = cleaned.find(sudo_prompt))
    cleaned.erase(at, sudo_prompt.size());
  std::string last;
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    const auto end = std::min(cleaned.find('\n', start), cleaned.size());
    std::string_view line(cleaned.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) last = std::string(trim(line));
    start = end + 1;
  }
  return FileError{fmt::format("sudo did not start Quorvel: {}", last.empty() ? "it gave no reason" : last),
                   Code::AdminUnavailable};
}

struct SudoExchange {
  std::string errors;
  bool sent = false;
};

// Reads sudo's error output, answers the first prompt with the password;
// ends only when the prompt comes a second time.
Task<void> answer_prompts(PipeStream& err, PipeStream& in, const std::string& password, SudoExchange& exchange) {
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    if (exchange.errors.size() >= stderr_keep_bytes) break;
    auto n = co_await err.read_some(buf);
    if (!n || *n == 0) break;
    exchange.errors.append(reinterpret_cast<const char*>(buf.data()), *n);
    const std::size_t prompts = count_of(utf8_lossy(exchange.errors), sudo_prompt);
    if (prompts >= 2) co_return;
    if (prompts == 1 && !exchange.sent) {
      exchange.sent = true;
      const std::string line = password + "\n";
      (void)co_await write_all(in, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    }
  }
  // Nothing more to say: the banner side decides.
  Notifier never;
  for (;;) co_await never.wait(never.epoch());
}

Task<bool> read_banner(PipeStream& out, bool& ok) {
  std::vector<std::uint8_t> got(admin_banner.size());
  auto r = co_await read_exact(out, got);
  ok = r && std::equal(got.begin(), got.end(), admin_banner.begin(), admin_banner.end(),
                       [](std::uint8_t a, char b) { return a == std::uint8_t(b); });
  co_return ok;
}

Task<void> drain(std::shared_ptr<PipeStream> err) {
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    auto n = co_await err->read_some(buf);
    if (!n || *n == 0) co_return;
  }
}

// A sudo that did not start the helper, whatever ended the start (a
// refusal, a wrong password, the time limit, the request given up): it is
// killed and reaped, so that no failed request leaves a zombie behind.
class StartingSudo {
 public:
  explicit StartingSudo(pid_t pid) : pid_(pid) {}
  StartingSudo(const StartingSudo&) = delete;
  StartingSudo& operator=(const StartingSudo&) = delete;
  ~StartingSudo() {
    if (pid_ <= 0) return;
    if (::kill(pid_, SIGKILL) == 0) {
      reap_admin_helper(pid_);
    } else {
      // Not ours to signal any more: it ends by itself once its pipes are closed.
      std::thread([pid = pid_] { reap_admin_helper(pid); }).detach();
    }
  }
  // The helper started: its caller reaps it when the request ends.
  pid_t keep() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_;
};

}  // namespace

Result<void> admin_files_main(const std::optional<fs::path>& state_dir) {
  Runtime runtime(RuntimeOptions{1, 4});
  return runtime.block_on(serve_one_request(state_dir));
}

FileResult<std::pair<fs::path, fs::path>> find_admin_programs() {
  if (::geteuid() == 0)
    return file_fail(Code::AdminUnavailable, "Quorvel already runs as the administrator on this machine");
  std::optional<fs::path> sudo;
  for (const char* candidate : {"/usr/bin/sudo", "/run/wrappers/bin/sudo", "/usr/local/bin/sudo"}) {
    struct stat st {};
    if (::stat(candidate, &st) == 0) {
      sudo = candidate;
      break;
    }
  }
  if (!sudo) return file_fail(Code::AdminUnavailable, "sudo is not installed on this machine");
  auto self = this_program_path();
  if (!self)
    return file_fail(Code::AdminUnavailable,
                     fmt::format("quorveld was not found: {}", self.error().kind() == ErrorKind::not_found
                                                                   ? "no /proc/self/exe available. Is /proc mounted?"
                                                                   : self.error().text()));
  return std::pair<fs::path, fs::path>{*sudo, std::move(*self)};
}

Task<FileResult<AdminHelper>> start_admin_helper(const Admin& admin, std::string password) {
  auto programs = find_admin_programs();
  if (!programs) co_return unexpected<FileError>(std::move(programs).error());
  if (password.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    co_return file_fail(Code::AdminPassword, "the machine did not accept the password");
  std::vector<std::string> args{programs->first.string(), "-k", password.empty() ? "-n" : "-S", "-p",
                                std::string(sudo_prompt),  "--", programs->second.string()};
  if (admin.state_dir) {
    args.push_back("--state-dir");
    args.push_back(admin.state_dir->string());
  }
  args.push_back("admin-files");

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    co_return file_fail(Code::AdminUnavailable, "sudo could not be started");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  env.emplace_back("LC_ALL=C");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  close_other_descriptors(actions);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    co_return file_fail(Code::AdminUnavailable, fmt::format("sudo could not be started: {}", std::strerror(spawned)));
  }
  // Each awaited on its own line: this compiler mishandles an await inside
  // an aggregate's braces.
  StartingSudo starting(pid);
  AdminHelper helper;
  helper.pid = pid;
  auto input = co_await PipeStream::open(in[1]);
  helper.input = std::move(input);
  auto output = co_await PipeStream::open(out[0]);
  helper.output = std::move(output);
  auto error_pipe = co_await PipeStream::open(err[0]);
  std::shared_ptr<PipeStream> errors = std::move(error_pipe);

  SudoExchange exchange;
  bool banner = false;
  auto reading = [&](bool& ok) -> Task<void> { (void)co_await read_banner(*helper.output, ok); };
  auto exchanging = [&]() -> Task<void> {
    bool ok = false;
    auto banner_read = reading(ok);
    auto prompts = answer_prompts(*errors, *helper.input, password, exchange);
    const bool first = co_await quorvel::detail::race_first(std::move(banner_read), std::move(prompts));
    banner = first && ok;
  };
  auto exchange_task = exchanging();
  auto limited = co_await with_timeout(start_limit, std::move(exchange_task));
  if (!limited)
    co_return file_fail(Code::AdminUnavailable, "sudo on this machine asks for something other than a password");
  if (count_of(utf8_lossy(exchange.errors), sudo_prompt) >= 2)
    co_return file_fail(Code::AdminPassword, "the machine did not accept the password");
  if (!banner) {
    // What sudo said before it gave up.
    auto rest = [&]() -> Task<void> {
      std::vector<std::uint8_t> buf(8192);
      std::size_t more = 0;
      while (more < 8192) {
        auto n = co_await errors->read_some(std::span(buf.data(), 8192 - more));
        if (!n || *n == 0) break;
        exchange.errors.append(reinterpret_cast<const char*>(buf.data()), *n);
        more += *n;
      }
    };
    auto rest_task = rest();
    (void)co_await with_timeout(std::chrono::seconds(2), std::move(rest_task));
    co_return unexpected<FileError>(refusal_of_sudo(exchange.errors, !password.empty()));
  }
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, drain(errors), boost::asio::detached);
  helper.pid = starting.keep();
  co_return helper;
}

Task<Result<proto::Outcome>> talk_to_admin_helper(AdminHelper& helper, const proto::FileRequest& request,
                                                  SendStream& peer_send, RecvStream* peer_recv) {
  if (auto sent = co_await proto::send_frame(*helper.input, request); !sent)
    co_return fail(sent.error().to_error().context("the helper ended"));
  const bool upload = std::holds_alternative<rq::Upload>(request);
  std::optional<Result<proto::Outcome>> ended;
  std::optional<Error> peer_error;
  auto from_helper = [&]() -> Task<void> {
    for (;;) {
      auto frame = co_await proto::recv_frame<proto::HelperOutput>(*helper.output);
      if (!frame) {
        ended = fail(frame.error().to_error().context("the helper ended"));
        co_return;
      }
      if (auto* chunk = std::get_if<ho::Chunk>(&*frame)) {
        if (auto w = co_await write_all(peer_send, chunk->bytes); !w) {
          ended = fail(std::move(w).error());
          co_return;
        }
        if (auto f = co_await peer_send.flush(); !f) {
          ended = fail(std::move(f).error());
          co_return;
        }
      } else if (auto* finished = std::get_if<ho::Finished>(&*frame)) {
        ended = finished->outcome;
        co_return;
      } else {
        ended = fail(std::get<ho::Aborted>(*frame).error);
        co_return;
      }
    }
  };
  auto from_peer = [&]() -> Task<void> {
    if (upload && peer_recv) {
      std::vector<std::uint8_t> buf(pipe_bytes);
      for (;;) {
        auto n = co_await peer_recv->read_some(buf);
        if (!n) {
          peer_error = std::move(n).error();
          co_return;
        }
        proto::HelperInput input = hi::End{};
        if (*n > 0) input = hi::Chunk{std::vector<std::uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(*n))};
        if (auto sent = co_await proto::send_frame(*helper.input, input); !sent) break;
        if (*n == 0) break;
      }
    }
    Notifier never;
    for (;;) co_await never.wait(never.epoch());
  };
  auto helper_task = from_helper();
  auto peer_task = from_peer();
  (void)co_await quorvel::detail::race_first(std::move(helper_task), std::move(peer_task));
  if (peer_error) co_return fail(std::move(*peer_error));
  if (!ended) co_return fail("the helper ended");
  co_return std::move(*ended);
}

void reap_admin_helper(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quorvel::daemon::files
