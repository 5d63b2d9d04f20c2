/*
 * Prepares the signal state, process group and descriptors a child starts with, and opens a
 * descriptor for following a process.
 */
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
      // Group 0 means the child's own pid becomes its group id.
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
      break;
    case ChildGroup::own_session:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  // The mask, default set and group stored above take effect only through their flags.
  posix_spawnattr_setflags(&attr_, flags);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

void close_other_descriptors(posix_spawn_file_actions_t& actions) {
  // File actions run in the order they were added, so descriptors that earlier actions copy from
  // are still open then.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

void close_descriptors_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  // A kernel without close_range: every descriptor a process may have.
  const long most = ::sysconf(_SC_OPEN_MAX);
  // Without a known limit (sysconf gives -1) it stops at 1023; closing a number that is not open
  // merely fails.
  for (long fd = first; fd < (most > 0 ? most : 1024); ++fd) ::close(static_cast<int>(fd));
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace quorvel
