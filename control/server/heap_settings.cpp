#include "control/server/heap_settings.hpp"

#include <malloc.h>

#include <cstddef>

namespace quorvel::server {
namespace {

// A thread's heap is at most 64 MiB on 64-bit systems: asking for this much
// spare room makes each one writable in one call when it is made.
constexpr std::size_t top_pad_bytes = std::size_t{64} << 20;
constexpr std::size_t trim_threshold_bytes = std::size_t{128} << 20;
// The largest threshold the allocator takes (half a heap). The rules
// answers and proposals (hundreds of KiB) are below it.
constexpr std::size_t mmap_threshold_bytes = std::size_t{32} << 20;

}  // namespace

void use_server_heap_settings() {
  // Each setting the allocator refuses leaves its own default: none is
  // needed for the server to work, only for its time per join and answer.
  (void)::mallopt(M_TOP_PAD, static_cast<int>(top_pad_bytes));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold_bytes));
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold_bytes));
}

}  // namespace quorvel::server
