// The server's allocator settings, on this process's own heaps.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/tests/resident.hpp"
#include "control/server/heap_settings.hpp"

namespace quorvel::server {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// What the process holds of its own: its resident pages less those of its
// files. A busy machine takes the program's code pages away and the test's
// next steps fault them in again, which says nothing of the heaps.
std::size_t resident_bytes() { return static_cast<std::size_t>(quorvel::testing::anonymous_kib(::getpid())) * 1024; }

// A thread fills its heap with small blocks, as connections, joins and
// answers do, and frees them all again as it ends: with the server's
// settings that memory does not stay with the process.
TEST(HeapSettings, MemoryFreedInAThreadsHeapGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
#endif
  // No huge pages for this process: the kernel may gather a few pages left
  // in a heap's range (or a thread's stack) into a huge page of 2 MiB
  // whenever its scan comes round, the later the slower the machine, which
  // says nothing of what the allocator gives back.
  ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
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
  const std::size_t after = resident_bytes();
  std::printf("held of its own: %zu KiB before, %zu KiB filled, %zu KiB after\n", before / 1024, filled / 1024,
              after / 1024);
  // What stays is the heap's top that the settings keep (4 MiB).
  EXPECT_LT(after, before + 8 * mib);
}

}  // namespace
}  // namespace quorvel::server
