#include "daemon/shells/child_process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/spawn.hpp"

extern char** environ;

namespace quorvel::daemon {
namespace {

ExitStatus status_of(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), 0};
  if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
  return ExitStatus{std::nullopt, 0};
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group) {
  pidfd_ = open_pidfd(pid);
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mutex_);
    if (!status_) {
      kill_unreaped();
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = status_of(raw);
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::signal(int signal) {
  std::lock_guard lock(mutex_);
  if (status_) return false;
  return ::kill(pid_, signal) == 0;
}

void ChildProcess::kill_unreaped() {
  if (pid_ <= 0) return;
  if (leads_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Result<ExitStatus> ChildProcess::reap() {
  std::lock_guard lock(mutex_);
  if (status_) return *status_;
  int raw = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return fail(Error::from_errno(errno, "waiting for the command"));
  status_ = status_of(raw);
  return *status_;
}

Task<Result<ExitStatus>> ChildProcess::wait() {
  {
    std::lock_guard lock(mutex_);
    if (status_) co_return *status_;
  }
  if (pidfd_ >= 0) {
    // The process descriptor turns readable once the child has ended; the
    // zombie stays until reap() takes it.
    const int watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
      boost::asio::posix::stream_descriptor end(co_await boost::asio::this_coro::executor, watched);
      boost::system::error_code ec;
      co_await end.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) co_return fail("waiting for the command: cancelled");
    }
  }
  co_return reap();
}

std::optional<ExitStatus> ChildProcess::try_reap() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int raw = 0;
  const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got == pid_) status_ = status_of(raw);
  // A child that cannot be waited for counts as ended.
  if (got < 0 && errno != EINTR) status_ = ExitStatus{};
  return status_;
}

Task<void> ChildProcess::stop() {
  {
    std::lock_guard lock(mutex_);
    if (status_) co_return;
    kill_unreaped();
  }
  (void)co_await wait();
}

Result<pid_t> spawn_child(const ChildSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.terminal) {
    // A session leader that opens a terminal without O_NOCTTY takes it as
    // its controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, spec.terminal->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  } else {
    if (spec.stdin_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spec.stderr_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  close_other_descriptors(actions);

  // A shell leads a session of its own so that its terminal becomes its
  // controlling terminal.
  const SpawnAttributes attr(spec.terminal  ? ChildGroup::own_session
                             : spec.own_group ? ChildGroup::own_group
                                              : ChildGroup::caller);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* const* env = spec.env.empty() ? environ : envp.data();

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, spec.program.c_str(), &actions, attr.get(), argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(Error::from_errno(spawned));
  return pid;
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (!entry.starts_with(prefix)) env.push_back(std::move(entry));
  }
  env.push_back(prefix + value);
  return env;
}

std::optional<std::filesystem::path> home_from_env() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  return std::nullopt;
}

std::optional<std::filesystem::path> account_home() {
  if (auto home = home_from_env()) return home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

Result<std::pair<int, int>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "making a pipe"));
  return std::pair{fds[0], fds[1]};
}

}  // namespace quorvel::daemon
