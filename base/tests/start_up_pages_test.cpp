#include "base/start_up_pages.hpp"

#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/tests/resident.hpp"

namespace quorvel {
namespace {

// Relocated read-only data (pointers in a position-independent program) and
// vtables: both come back unrelocated, and crash or differ, when their pages
// are dropped. The choices depend on the process id so that the compiler
// reads them at run time.
const char* const names[] = {"alpha", "beta", "gamma"};
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};
struct Triangle : Shape {
  int sides() const override { return 3; }
};
std::unique_ptr<Shape> make_shape(bool square) {
  if (square) return std::make_unique<Square>();
  return std::make_unique<Triangle>();
}
const int pid = static_cast<int>(::getpid());
int written = 0;

TEST(StartUpPages, TheProgramsCodeLeavesAndItsDataStays) {
  written = pid;
  Runtime rt({.threads = 1, .blocking_threads = 1});
  const long before = testing::program_code(::getpid()).resident_kib;
  rt.block_on(release_start_up_pages_when_quiet());
  const long after = testing::program_code(::getpid()).resident_kib;
  EXPECT_LT(after, before);
  EXPECT_GT(release_start_up_pages(), 0u);

  const std::size_t first = static_cast<std::size_t>(pid) % 3;
  EXPECT_EQ(std::string(names[first]) + names[(first + 1) % 3], first == 0 ? "alphabeta" : first == 1 ? "betagamma"
                                                                                                       : "gammaalpha");
  EXPECT_EQ(make_shape(pid % 2 == 0)->sides(), pid % 2 == 0 ? 4 : 3);
  EXPECT_EQ(written, pid);
}

// The bytes of the program's own code, read a page at a time: maps them all
// again as running rarely used code would.
int dl_read_code(dl_phdr_info* info, std::size_t, void* sum) {
  if (info->dlpi_name && *info->dlpi_name) return 0;  // the program alone
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const auto* at = reinterpret_cast<const volatile unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    for (std::size_t o = 0; o < ph.p_filesz; o += 4096) *static_cast<unsigned*>(sum) += at[o];
  }
  return 0;
}

TEST(StartUpPages, CodeMappedAgainIsLetGoAgainOnceItIsQuiet) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  rt.block_on(release_start_up_pages_when_quiet());
  // It takes what is mapped now as what it keeps (at once on an idle
  // runtime); the code is read later.
  rt.tasks().spawn(release_pages_again_when_quiet());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // What an idle round of the run time maps by itself (its own code, and the
  // pages around each that the kernel maps with it): the program lets the
  // rest go, not this.
  const long idle = testing::program_code(::getpid()).resident_kib;
  unsigned sum = 0;
  ::dl_iterate_phdr(dl_read_code, &sum);
  const long mapped = testing::program_code(::getpid()).resident_kib;
  // Far more than the 256 KiB that starts a release.
  ASSERT_GT(mapped - idle, 512) << sum << ", idle " << idle << " KiB";
  // A look every three seconds: reading the memory map takes the process
  // some milliseconds (more under the sanitizers, with the tests' own code
  // unoptimized), so whole quiet seconds must lie between the looks.
  const long let_go = idle + (mapped - idle) / 2;
  long now = mapped;
  for (int i = 0; i < 8 && now > let_go; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    now = testing::program_code(::getpid()).resident_kib;
  }
  EXPECT_LT(now, let_go) << "mapped again " << mapped << " KiB, idle " << idle << " KiB";
}

}  // namespace
}  // namespace quorvel
