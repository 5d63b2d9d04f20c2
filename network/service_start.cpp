/*
 * Checks the options that need no disk first, then secures and locks the state folder, so a bad
 * option fails before anything is changed.
 */
#include "network/service_start.hpp"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/state_dir.hpp"
#include "ip/local_listener.hpp"

namespace quorvel::network {

Result<InstanceLock> prepare_service_start(const RunConfig& config) {
  for (const auto& text : config.allow) QV_TRY(ip::parse_user_number(text));
  // One byte is kept for the closing NUL: Linux has 108 bytes, so 107 are usable.
  constexpr std::size_t max_pipe_bytes = sizeof(sockaddr_un::sun_path) - 1;
  if (config.pipe.native().size() > max_pipe_bytes)
    return fail(fmt::format("{} is too long for a pipe: at most {} bytes", config.pipe.string(), max_pipe_bytes));
  QV_TRY(secure_state_dir(config.state_dir));
  return lock_state_dir(config.state_dir, program_name);
}

Result<void> make_pipe_dir(const std::filesystem::path& pipe) {
  const auto dir = pipe.parent_path();
  // A bare file name such as "pipe" has no folder to make.
  if (dir.empty()) return {};
  // Makes only the last level; a missing parent above it is an error.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // The umask may have taken the bits callers need.
    if (::chmod(dir.c_str(), 0755) != 0) return fail(Error::from_errno(errno, "making " + dir.string()));
    return {};
  }
  if (errno == EEXIST) return {};
  return fail(Error::from_errno(errno, "making " + dir.string()));
}

}  // namespace quorvel::network
