#pragma once
// Processes of another user that connect to a local pipe and hang up again,
// as fast as they can, until they go: a local user who may not use the
// pipe and tries to crowd it. Needs root (to be another user).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace quorvel::ip::testing {

class ConnectFlood {
 public:
  ConnectFlood(const std::filesystem::path& pipe, uid_t uid, int processes) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe.c_str(), sizeof(addr.sun_path) - 1);
    const pid_t test = ::getpid();
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Only system calls here: the test's other threads are not in the copy.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        // It goes with the test, also when the test dies (asked for after
        // the change of user, which clears it).
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != test) ::_exit(0);
        for (;;) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
          (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
          ::close(fd);
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ConnectFlood() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace quorvel::ip::testing
