#pragma once
// Byte buffers handed back by the code that used up what they carried, for
// the code that fills new ones on the same thread: a private link's packets
// each arrive in a buffer of their own and leave in another write, and
// without a reuse every packet cost an allocation and a release, too large
// for the allocator's per-thread cache.
//
// Each thread keeps its own few: a buffer given back on another thread than
// the one that took it stays there (the next take on this one allocates).

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// A buffer that holds `bytes`: a kept one when there is one, else a new one.
std::vector<std::uint8_t> copy_into_kept_buffer(std::span<const std::uint8_t> bytes);
// Keeps `buffer`'s room for a later take on this thread, up to a bound (a
// buffer of more than a few kilobytes, or one past the bound, is released).
void keep_buffer(std::vector<std::uint8_t>&& buffer);

}  // namespace quorvel
