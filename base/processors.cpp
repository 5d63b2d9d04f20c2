/*
 * Counts the processors in the calling thread's affinity mask; failing that, takes the hardware
 * count, raising an unknown 0 to 1.
 */
#include "base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorvel {

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quorvel
