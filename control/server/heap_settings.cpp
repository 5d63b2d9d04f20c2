#include "control/server/heap_settings.hpp"

#include <malloc.h>

#include <cstddef>

namespace quorvel::server {
namespace {

// Far fewer than one mprotect call per page while a heap grows; once it
// grew, a heap that shrank grows again without one.
constexpr std::size_t top_pad_bytes = std::size_t{4} << 20;
// Below a thread's heap (64 MiB on 64-bit systems), or it never shrinks.
constexpr std::size_t trim_threshold_bytes = std::size_t{16} << 20;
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

void give_back_free_heap() { (void)::malloc_trim(0); }

Task<void> give_back_free_heap_every(Clock& clock, Duration interval) {
  for (;;) {
    co_await clock.sleep(interval);
    give_back_free_heap();
  }
}

}  // namespace quorvel::server
