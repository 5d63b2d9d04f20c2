#include "base/spawn.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

SpawnAttributes::SpawnAttributes(ChildGroup group) {
  posix_spawnattr_init(&attr_);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigfillset(&default_signals);
  posix_spawnattr_setsigmask(&attr_, &no_signals);
  posix_spawnattr_setsigdefault(&attr_, &default_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  switch (group) {
    case ChildGroup::caller:
      break;
    case ChildGroup::own_group:
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
      break;
    case ChildGroup::own_session:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace quorvel
