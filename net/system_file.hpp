#pragma once
// Writing files of the system (resolv.conf, authority files, the journal):
// created when missing with a mode before the umask, or truncated, then
// written whole in place. Errors are the system's, for the caller's words.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::net {

Result<void> write_fd(int fd, std::span<const std::uint8_t> data);
// With `sync`, the file is flushed to disk before it is closed.
Result<void> write_file_whole(const std::filesystem::path& path, std::string_view text, mode_t mode, bool sync = false);

}  // namespace quorvel::net
