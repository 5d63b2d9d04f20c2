#pragma once
// Byte buffers of about a packet's size that a thread gives back for reuse
// instead of freeing. A private network packet's buffer is made where the
// pipe is read and freed where its connection sent it, and the other way
// made where a datagram arrives and freed once the pipe's writer took it, a
// few hundred thousand times a second: blocks of this size are over the allocator's
// per-thread caches, and its path for them cost more than handing the packet
// on. Each thread keeps its own few; a buffer given back on another thread
// than the one that took it simply stays there.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// The capacity of a recycled buffer: a 1,280-byte packet and its headers.
inline constexpr std::size_t recycled_buffer_bytes = 1536;
// The most buffers a thread keeps.
inline constexpr std::size_t recycled_buffers_kept = 512;

// An empty buffer with room for `bytes` (from this thread's kept ones when
// they are large enough).
std::vector<std::uint8_t> take_recycled_buffer(std::size_t bytes);

// Keeps `buffer` for the next take on this thread when it is one of the
// recycled size and the thread keeps fewer than the most; frees it otherwise.
void recycle_buffer(std::vector<std::uint8_t>&& buffer);

// How many buffers this thread keeps now.
std::size_t kept_recycled_buffers();

}  // namespace quorvel
