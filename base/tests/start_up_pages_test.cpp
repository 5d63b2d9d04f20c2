#include "base/start_up_pages.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace quorvel
