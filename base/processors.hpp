#pragma once
// How many processors this program may run on.

#include <cstddef>

namespace quorvel {

// The processors of the program's affinity mask (a program held to two of
// many processors by taskset or its cgroup's cpuset gets two), or every
// online one when the mask cannot be read; at least 1.
std::size_t usable_processors();

}  // namespace quorvel
