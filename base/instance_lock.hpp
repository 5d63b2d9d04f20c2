#pragma once
// One running program per state folder and per local pipe. A second
// `quorvel-control run` on the same folder would serve the same identity and
// take the relay connection from the first; a second service on the same pipe
// path would remove the first one's socket, which then lives on unreachable.
// So every long-running program takes these locks before it touches either.
//
// The lock is an flock(2) on a small file: "lock" in the state folder, and the
// pipe's path with ".lock" appended beside the pipe. The kernel lets go of it
// when the process ends, however it ends, so a crash leaves nothing stale
// behind; the file itself stays. It holds the holder's process number, which
// the refusal names.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }

 private:
  friend Result<InstanceLock> take_instance_lock(const std::filesystem::path&, std::string);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The state folder's lock for `program` ("quorvel-control"). The folder must
// exist (secure_state_dir first). Another holder gives "{program} is already
// running with the state folder {dir} (process {pid})", of kind already_exists.
Result<InstanceLock> lock_state_dir(const std::filesystem::path& dir, std::string_view program);

// The lock of a local pipe's path, taken before a stale socket file there is
// removed. The pipe's folder must exist. Another holder gives "{program} is
// already running at {pipe} (process {pid})", of kind already_exists.
Result<InstanceLock> lock_pipe_path(const std::filesystem::path& pipe, std::string_view program);

// The lock file that lock_state_dir takes in `dir`.
std::filesystem::path state_lock_path(const std::filesystem::path& dir);

// Takes the lock on `lock_file` (made with mode 0600 when missing); `busy`
// is the refusal's text without the process number.
Result<InstanceLock> take_instance_lock(const std::filesystem::path& lock_file, std::string busy);

}  // namespace quorvel
