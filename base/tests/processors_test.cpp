#include "base/processors.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>
#include <vector>

namespace quorvel {
namespace {

// The processors a thread held to `allowed` counts, found on a thread of its
// own so that the test's other threads keep their mask.
std::size_t counted_under(const std::vector<int>& allowed) {
  std::size_t counted = 0;
  std::thread held([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : allowed) CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) == 0) counted = usable_processors();
  });
  held.join();
  return counted;
}

TEST(UsableProcessors, CountsTheProcessorsOfTheAffinityMaskNotEveryOnlineOne) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
  EXPECT_EQ(usable_processors(), allowed.size());
  EXPECT_EQ(counted_under({allowed.front()}), 1u);
  if (allowed.size() >= 2) EXPECT_EQ(counted_under({allowed[0], allowed[1]}), 2u);
}

}  // namespace
}  // namespace quorvel
