#pragma once
// What a long-running program's start-up left resident and its serving does
// not need: the code and read-only data of the program and its libraries
// that only start-up ran or read (the kernel maps each touched page with its
// neighbours, 64 KiB at a time, so start-up alone maps most of the code),
// and the allocator's free pages.
//
// Releasing unmaps this process's read-only, never-written segments of every
// loaded object; their pages stay in the page cache, shared with other
// programs, and the ones the program touches again come back with a minor
// fault. Writable data and the relocated read-only data (RELRO) are never
// touched, nor an object whose code the loader wrote (text relocations).

#include <cstddef>

#include "base/stream.hpp"

namespace quorvel {

// Releases now; the bytes of the segments unmapped.
std::size_t release_start_up_pages();

// Releases once the process has been quiet for a moment (less than 1% of a
// processor for half a second): when start-up is over.
Task<void> release_start_up_pages_when_quiet();

// Then for as long as the program runs: whenever what it has mapped again
// since (a timer's round, a peer's visit, each running code that start-up
// never ran) has grown by `again` bytes and a second has passed quietly,
// releases again, so that an idle program keeps resident only what it
// touched in its last round of work.
Task<void> release_pages_again_when_quiet(std::size_t again = 256 << 10);

}  // namespace quorvel
