#pragma once
// The middle of a benchmark's rounds, which one slow round on a shared
// machine moves less than the mean.

#include <algorithm>
#include <vector>

namespace quorvel::daemon::bench {

// The middle value, or the mean of the two middle values of an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace quorvel::daemon::bench
