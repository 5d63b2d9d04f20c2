#pragma once
// Asking the processor for a buffer's cache lines ahead of their use. On the
// packet path most bytes were written on another core: the first thread
// here to read them otherwise waits for every line in turn. Asked for while
// the packet before is worked on, the lines are here when the copy starts.

#include <cstddef>

namespace quorvel {

inline constexpr std::size_t cache_line_bytes = 64;

// The lines of `bytes` bytes at `at`, to read.
inline void prefetch_to_read(const void* at, std::size_t bytes) {
  const auto* p = static_cast<const char*>(at);
  for (std::size_t off = 0; off < bytes; off += cache_line_bytes) __builtin_prefetch(p + off, 0, 3);
}

// The lines of `bytes` bytes at `at`, to write (a buffer another core used
// last, about to be filled).
inline void prefetch_to_write(void* at, std::size_t bytes) {
  auto* p = static_cast<char*>(at);
  for (std::size_t off = 0; off < bytes; off += cache_line_bytes) __builtin_prefetch(p + off, 1, 3);
}

}  // namespace quorvel
