#pragma once
// What the command runner's children and a machine's shells and commands
// start with: no signal blocked and every signal at its default, whatever
// the starting thread had, and the process group or session the caller chose.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

namespace quorvel {

enum class ChildGroup {
  // Stays in the caller's process group.
  caller,
  // Leads a process group of its own, so that one signal reaches it and all
  // it starts.
  own_group,
  // Leads a session of its own; the first terminal it opens becomes its
  // controlling terminal.
  own_session,
};

// The spawn attributes of one child; pass get() to posix_spawn.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(ChildGroup group);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Closes every descriptor from 3 on in the child, after the actions added
// before (which set its standard three): it starts with nothing of its
// parent's but those. Every descriptor is opened close-on-exec already;
// this holds also for one that another thread was opening at the moment
// of the spawn. Call it last, just before the spawn.
void close_other_descriptors(posix_spawn_file_actions_t& actions);

// In a child made by fork, before its exec: closes every descriptor from
// `first` on. Async-signal-safe.
void close_descriptors_from(int first);

// A descriptor that turns readable when the process ends, or -1 (with errno)
// where the kernel has none. Closed on exec, as every descriptor.
int open_pidfd(pid_t pid);

}  // namespace quorvel
