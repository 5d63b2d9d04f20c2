/*
 * Runs child processes in a fixed environment and collects their output, either blocking or from a
 * coroutine. prepare builds the environment, program path and argument arrays, and spawn starts
 * the child on the descriptors it is given. run_until_stopped then feeds standard input, drains
 * both outputs, watches the deadline and an optional stop descriptor, and reaps the child, all
 * from one poll loop. The async form runs that loop through run_blocking and turns cancellation
 * into a byte on a pipe. start_command and wait_command separate starting from waiting and capture
 * nothing.
 */
#include "base/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"

extern char** environ;

namespace quorvel {
namespace asio = boost::asio;
namespace {

constexpr std::string_view fixed_path = "/usr/sbin:/usr/bin:/sbin:/bin";
// While the child runs and no descriptor is ready, how often its exit is
// checked when the kernel offers no process descriptor to wait on.
constexpr int exit_poll_ms = 50;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

Result<std::pair<Fd, Fd>> make_pipe() {
  // pipe2 sets close-on-exec in the same step as it makes the pipe, so a child started at that
  // moment by another thread cannot inherit an end across its exec and delay end of stream here.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "making a pipe"));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

std::string in_backticks(std::string_view program) { return fmt::format("`{}`", program); }

Result<std::string> find_program(const std::string& program, std::string_view path) {
  if (program.empty()) return fail("no program to run", ErrorKind::invalid_input);
  // A name with a slash skips the search and the checks below, so a wrong path surfaces only when
  // posix_spawn fails. A relative one is resolved in the child, after the change to command.cwd.
  if (program.find('/') != std::string::npos) return program;
  while (!path.empty()) {
    auto colon = path.find(':');
    auto dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/{}", dir, program);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail(fmt::format("{} is not installed (looked in {})", in_backticks(program), std::string(fixed_path)),
              ErrorKind::not_found);
}

// Writing to a child that closed its input raises SIGPIPE in the writing
// thread; it is held blocked while the child runs and any pending one is
// taken away afterwards, so the process never dies of it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // If SIGPIPE was already blocked when the guard was made, a pending one may belong to the
    // caller and is left alone. Otherwise it must be consumed before the old mask returns, because
    // unblocking would deliver it. The zero timeout makes sigtimedwait return at once when nothing
    // is pending.
    if (!sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; false at end of stream or on error.
bool drain_into(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

std::string describe_command_line(const Command& command) {
  std::string line = command.program;
  for (const auto& arg : command.args) line += " " + arg;
  return in_backticks(line);
}

// The child's environment and the program's path, as every command gets them.
struct Prepared {
  std::string program_path;
  std::vector<std::string> env_strings;
  // argv points into the strings of the Command and envp into env_strings. The Command must
  // therefore outlive this object, and env_strings must not change once envp is filled.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Result<std::unique_ptr<Prepared>> prepare(const Command& command) {
  auto p = std::make_unique<Prepared>();
  std::string path_value(fixed_path);
  p->env_strings = {"PATH=" + path_value, "LC_ALL=C"};
  for (const auto& variable : command.env) {
    const std::string& name = variable.first;
    const std::string& value = variable.second;
    if (name.empty() || name.find('=') != std::string::npos) {
      return fail(fmt::format("\"{}\" is no environment variable name", name), ErrorKind::invalid_input);
    }
    // Removing an earlier entry of the same name makes the last one win: A=1 followed by A=2
    // leaves only A=2, and a given LC_ALL replaces the default. Matching the name together with
    // "=" keeps AB when A is set.
    std::erase_if(p->env_strings, [&](const std::string& e) { return e.starts_with(name + "="); });
    p->env_strings.push_back(name + "=" + value);
    if (name == "PATH") path_value = value;
  }
  // The search comes after the loop so that a PATH given by the caller also decides where the
  // program is found.
  p->program_path = QV_TRY(find_program(command.program, path_value));
  p->argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) p->argv.push_back(const_cast<char*>(arg.c_str()));
  p->argv.push_back(nullptr);
  for (auto& e : p->env_strings) p->envp.push_back(e.data());
  p->envp.push_back(nullptr);
  return p;
}

// Starts the prepared command on the given descriptors, with every signal
// at its default and none blocked; `own_group` makes it lead a process group.
Result<pid_t> spawn(const Command& command, const Prepared& p, int in, int out, int err, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  // File actions run in the order they were added, so the three dup2 calls must be queued first,
  // while the descriptors they copy are still open.
  close_other_descriptors(actions);
  const SpawnAttributes attr(own_group ? ChildGroup::own_group : ChildGroup::caller);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, p.program_path.c_str(), &actions, attr.get(),
                                    const_cast<char* const*>(p.argv.data()), const_cast<char* const*>(p.envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return fail(Error::from_errno(spawned, fmt::format("could not start {}", in_backticks(command.program))));
  return pid;
}

// Runs the command; a byte readable on `stop` (when it is one) kills the
// child's process group and fails the run.
Result<CommandOutput> run_until_stopped(const Command& command, int stop);

}  // namespace

Result<CommandOutput> run_command_unchecked(const Command& command) { return run_until_stopped(command, -1); }

namespace {

Result<CommandOutput> run_until_stopped(const Command& command, int stop) {
  auto prepared = QV_TRY(prepare(command));

  auto in = QV_TRY(make_pipe());
  auto out = QV_TRY(make_pipe());
  auto err = QV_TRY(make_pipe());

  auto spawned = spawn(command, *prepared, in.first.get(), out.second.get(), err.second.get(), true);
  if (!spawned) return fail(std::move(spawned).error());
  const pid_t pid = *spawned;
  // The parent must give up the child's ends. A leftover write end would keep the output pipes
  // from ever reaching end of stream, and a leftover read end would hide that the child has closed
  // its input.
  in.first.reset();
  out.second.reset();
  err.second.reset();

  SigpipeGuard sigpipe_guard;
  Fd pidfd(open_pidfd(pid));
  // Only the parent's ends become non-blocking; the two ends of a pipe have separate status flags,
  // so the child sees ordinary blocking descriptors. Without this, a large write to the child's
  // input could block here while the child is itself stuck on a full output pipe.
  set_nonblocking(in.second.get());
  set_nonblocking(out.first.get());
  set_nonblocking(err.first.get());
  CommandOutput result;
  std::size_t stdin_done = 0;
  if (command.stdin_bytes.empty()) in.second.reset();
  const auto deadline =
      command.time_limit ? std::optional(std::chrono::steady_clock::now() + *command.time_limit) : std::nullopt;
  bool out_open = true, err_open = true, exited = false, killed = false, stopped = false;
  int wait_status = 0;

  // Collects the child at most once: afterwards its pid may be reused, so exited guards against
  // further waits. Flags of 0 block until the child ends, while WNOHANG only asks.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &wait_status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) exited = true;
  };

  // Reads until the child has exited and its output is at an end. Once it has
  // exited, what it wrote is in the pipes; descendants that keep them open
  // do not hold the caller up beyond reading what is there.
  while (!exited || out_open || err_open) {
    if (exited) {
      if (out_open) drain_into(out.first.get(), result.out);
      if (err_open) drain_into(err.first.get(), result.err);
      break;
    }
    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1, stop_i = -1;
    if (stop >= 0) { stop_i = static_cast<int>(n); fds[n++] = {stop, POLLIN, 0}; }
    if (out_open) { out_i = static_cast<int>(n); fds[n++] = {out.first.get(), POLLIN, 0}; }
    if (err_open) { err_i = static_cast<int>(n); fds[n++] = {err.first.get(), POLLIN, 0}; }
    if (in.second.get() >= 0) { in_i = static_cast<int>(n); fds[n++] = {in.second.get(), POLLOUT, 0}; }
    if (pidfd.get() >= 0) { pid_i = static_cast<int>(n); fds[n++] = {pidfd.get(), POLLIN, 0}; }
    int timeout_ms = pidfd.get() >= 0 ? -1 : exit_poll_ms;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The cast truncates, so one millisecond is added: with 0.4 ms left, poll waits 1 ms instead
      // of spinning on a zero timeout. A deadline already past is clamped to 0, since a negative
      // timeout would make poll wait without limit.
      int left_ms = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
      timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
    }
    int ready = ::poll(fds.data(), n, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      int e = errno;
      ::kill(-pid, SIGKILL);
      reap(0);
      return fail(Error::from_errno(e, fmt::format("waiting for {}", in_backticks(command.program))));
    }
    if (ready > 0) {
      if (out_i >= 0 && fds[out_i].revents) out_open = drain_into(out.first.get(), result.out);
      if (err_i >= 0 && fds[err_i].revents) err_open = drain_into(err.first.get(), result.err);
      if (in_i >= 0 && fds[in_i].revents) {
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          in.second.reset();  // the child will not read more
        } else {
          // A write takes only what fits: if the pipe has room for 65536 of 100000 bytes,
          // stdin_done becomes 65536 and a later pass offers the remaining 34464. Closing after
          // the last byte lets the child see end of input.
          ssize_t w = ::write(in.second.get(), command.stdin_bytes.data() + stdin_done,
                              command.stdin_bytes.size() - stdin_done);
          if (w > 0) stdin_done += static_cast<std::size_t>(w);
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_done == command.stdin_bytes.size()) {
            in.second.reset();
          }
        }
      }
    }
    // The signal goes out before the reap: until waitpid collects the child, its pid, and with it
    // the group id, cannot be given to another process. The negative pid addresses the whole
    // group, which exists because spawn was called with own_group.
    if (ready > 0 && stop_i >= 0 && fds[stop_i].revents && !exited) {
      ::kill(-pid, SIGKILL);
      stopped = true;
      reap(0);
      break;
    }
    // Asked on every pass that gets here, whatever woke the poll, and before the deadline is
    // looked at, so a child that has just ended in time is not reported as timed out.
    reap(WNOHANG);
    (void)pid_i;
    if (!exited && deadline && std::chrono::steady_clock::now() >= *deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      reap(0);
    }
  }
  reap(0);
  if (stopped)
    return fail(fmt::format("{} was stopped: nobody waits for it any more", in_backticks(command.program)),
                ErrorKind::cancelled);
  // Tested before WIFSIGNALED, because the SIGKILL sent above would otherwise be reported as
  // "ended by signal 9" instead of as a time limit.
  if (killed) {
    return fail(fmt::format("{} did not finish within {} ms and was stopped", in_backticks(command.program),
                            command.time_limit->count()),
                ErrorKind::timed_out);
  }
  if (WIFSIGNALED(wait_status)) {
    result.status = -1;
    result.signal = WTERMSIG(wait_status);
    return fail(fmt::format("{} was ended by signal {} ({})", in_backticks(command.program), result.signal,
                            ::strsignal(result.signal)));
  }
  result.status = WEXITSTATUS(wait_status);
  return result;
}

}  // namespace

std::string describe_command(const Command& command) { return describe_command_line(command); }

Result<int> start_command(const Command& command, int output_fd) {
  auto prepared = QV_TRY(prepare(command));
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return fail(Error::from_errno(errno, "opening /dev/null"));
  auto pid = spawn(command, *prepared, null, output_fd, output_fd, false);
  ::close(null);
  if (!pid) return fail(std::move(pid).error());
  // The caller should hand this pid to wait_command once; until it is waited for, an ended child
  // stays behind as a zombie.
  return static_cast<int>(*pid);
}

Result<CommandOutput> wait_command(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::from_errno(errno, "waiting for a command"));
  CommandOutput out;
  // Unlike in the run functions, death by a signal is a result here, not an error: SIGTERM gives
  // status -1 and signal 15.
  if (WIFSIGNALED(status)) {
    out.status = -1;
    out.signal = WTERMSIG(status);
  } else {
    out.status = WEXITSTATUS(status);
  }
  return out;
}

namespace {

Result<CommandOutput> checked_output(const std::string& program, CommandOutput output) {
  if (output.status == 0) return output;
  Error error(fmt::format("{} exited with status {}", in_backticks(program), output.status));
  // Some tools explain themselves on standard output only.
  auto why = trim(output.err);
  if (why.empty()) why = trim(output.out);
  if (!why.empty()) error = Error(std::string(why)).context(error.message());
  return fail(std::move(error));
}

}  // namespace

Result<CommandOutput> run_command(const Command& command) {
  auto output = QV_TRY(run_command_unchecked(command));
  return checked_output(command.program, std::move(output));
}

namespace {

// The write end wakes the runner's poll; both ends close with the last owner.
struct StopPipe {
  Fd read, write;
  void raise() const {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(write.get(), &byte, 1);
  }
};

}  // namespace

Task<Result<CommandOutput>> run_command_unchecked_async(Command command) {
  auto pipe = make_pipe();
  if (!pipe) co_return fail(std::move(pipe).error());
  auto stop = std::make_shared<StopPipe>(StopPipe{std::move(pipe->first), std::move(pipe->second)});
  // Raising the stop must not block the thread that cancels. One unread byte is enough to wake the
  // poll, so a write that fails because the pipe is full loses nothing.
  set_nonblocking(stop->write.get());
  // A task that is cancelled while the child runs stops the child: the
  // blocking pool would otherwise keep running what nobody waits for.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return fail(fmt::format("{} was not started: nobody waits for it any more", in_backticks(command.program)),
                   ErrorKind::cancelled);
  auto slot = state.slot();
  // The handler shares ownership of the pipe, so as long as it is assigned, raise writes to a
  // descriptor that is still open.
  if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->raise(); });
  auto ran = co_await run_blocking([&command, &stop] { return run_until_stopped(command, stop->read.get()); });
  if (slot.is_connected()) slot.clear();
  co_return ran;
}

Task<Result<CommandOutput>> run_command_async(Command command) {
  const std::string program = command.program;
  auto output = co_await run_command_unchecked_async(std::move(command));
  if (!output) co_return fail(std::move(output).error());
  co_return checked_output(program, std::move(*output));
}

}  // namespace quorvel
