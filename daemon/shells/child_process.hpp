#pragma once
// The processes that shells and commands start for peers, and how they end.
//
// A child is signalled only while it has not been reaped: its id is held as
// a zombie until the reaping, which happens under the same lock as every
// signal, so a signal never reaches a process that took over a reused id.
// Stopping a command sends SIGKILL to its process group (it leads one),
// then to the child, then reaps it. A child dropped while it runs is stopped
// the same way.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace quorvel::daemon {

// How a child ended: its exit status, or none when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  // Takes charge of a started child of this process.
  ChildProcess(pid_t pid, bool leads_group);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the child unless it was reaped; whether it was sent.
  bool signal(int signal);
  // Waits for the end without blocking the run time, and reaps.
  Task<Result<ExitStatus>> wait();
  // The end when it has come, reaped; none while the child runs.
  std::optional<ExitStatus> try_reap();
  // SIGKILL to the group, then to the child, then the wait; a reaped child
  // is left alone.
  Task<void> stop();

 private:
  void kill_unreaped();
  Result<ExitStatus> reap();

  const pid_t pid_;
  const bool leads_group_;
  int pidfd_ = -1;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

// What a child's three standard descriptors are.
struct ChildSpec {
  // Looked up on the daemon's PATH when it holds no "/".
  std::string program;
  // argv[0] first.
  std::vector<std::string> argv;
  // "NAME=value" entries; empty: the daemon's own environment.
  std::vector<std::string> env;
  std::optional<std::filesystem::path> cwd;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own.
  bool own_group = false;
  // The child leads a new session whose controlling terminal is this one
  // (opened by path as its standard input).
  std::optional<std::string> terminal;
};

// Starts the child; the error is the system's text ("No such file or directory").
Result<pid_t> spawn_child(const ChildSpec& spec);

// The daemon's environment with `name` set to `value`.
std::vector<std::string> environment_with(const std::string& name, const std::string& value);

// The folder HOME names, when it is set and not empty.
std::optional<std::filesystem::path> home_from_env();
// HOME, else the password database's home of the real user.
std::optional<std::filesystem::path> account_home();

// A pipe whose ends are closed on exec: {read, write}.
Result<std::pair<int, int>> make_pipe();

}  // namespace quorvel::daemon
