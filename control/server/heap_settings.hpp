#pragma once
// How the control server's process asks the C library's allocator to keep
// its memory. With thousands of devices the server's threads allocate and
// free buffers for every packet, handshake and answer; left alone, each
// thread's heap grows a page or two at a time (one mprotect call each, some
// thousands per thread through a burst of joins) and gives its top back as
// soon as a little of it is free, so that the next burst faults it in again.

#include "base/clock.hpp"
#include "base/stream.hpp"

namespace quorvel::server {

// Sets the allocator's settings for a long-running server; call once, as
// the server starts. A heap is made writable 4 MiB at a time, memory at a
// heap's top is kept until 16 MiB of it are free (then all but 4 MiB go
// back, and the pages stay writable for the next burst), and blocks of up
// to 32 MiB come from the heaps rather than from a mapping of their own
// each. Only addresses are reserved: the memory a process uses (its
// resident pages) is what it touches, as before.
//
// A heap is never kept whole: each of the server's threads has one, a
// thread's heap is at most 64 MiB, and one that keeps at its top more than
// that never shrinks: the memory freed after every connection, join and
// removal stayed resident in each of them, and the server's memory climbed
// with every device that came and went.
void use_server_heap_settings();

// Gives the pages of free memory between the blocks in use, in every
// heap, back to the system, keeping their addresses: what a heap frees
// below a block that is still used cannot shrink it.
void give_back_free_heap();

// give_back_free_heap() once every `interval`, until cancelled.
inline constexpr auto heap_give_back_interval = std::chrono::seconds(60);
Task<void> give_back_free_heap_every(Clock& clock, Duration interval = heap_give_back_interval);

}  // namespace quorvel::server
