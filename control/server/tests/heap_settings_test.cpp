// The server's allocator settings, on this process's own heaps.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "control/server/heap_settings.hpp"

namespace quorvel::server {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

std::size_t resident_bytes() {
  std::size_t size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A thread fills its heap with small blocks, as connections, joins and
// answers do, and frees them all again as it ends: with the server's
// settings that memory does not stay with the process.
TEST(HeapSettings, MemoryFreedInAThreadsHeapGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
#endif
  use_server_heap_settings();
  give_back_free_heap();
  const std::size_t before = resident_bytes();
  std::size_t filled = 0;
  std::thread([&] {
    constexpr std::size_t block = 4096;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < 48 * mib / block; ++i) {
      blocks.emplace_back(new char[block]);
      std::memset(blocks.back().get(), 1, block);
    }
    filled = resident_bytes();
  }).join();
  ASSERT_GT(filled, before + 32 * mib);
  give_back_free_heap();
  EXPECT_LT(resident_bytes(), before + 8 * mib);
}

}  // namespace
}  // namespace quorvel::server
