#pragma once
// Writing a whole buffer to a file descriptor: the write is repeated after an
// interrupted call and after a short write, and a write that writes nothing
// fails with "failed to write whole buffer" (kind write_zero) rather than
// being repeated for ever. Errors carry the system's text alone; callers put
// the path in front.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace quorvel {

// One write(2)-like call; tests stand in for the system's.
using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t count);

Result<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes, WriteCall call = &::write);
Result<void> write_all_fd(int fd, std::string_view text, WriteCall call = &::write);

}  // namespace quorvel
