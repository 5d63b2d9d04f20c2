#pragma once
// The benchmarks' smoke run: with QV_BENCH_SMOKE=1 in the environment (as
// `ctest -L bench` and scripts/test set it) each benchmark runs once at a
// small size, to see that it and its peer still work; its figures then mean
// nothing.

#include <cstdlib>
#include <string_view>

namespace quorvel::bench {

inline bool smoke_run() {
  static const bool on = [] {
    const char* v = std::getenv("QV_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

// `full` in a measuring run, `small` in the smoke run.
template <class T>
T smoke_or(T full, T small) {
  return smoke_run() ? small : full;
}

}  // namespace quorvel::bench
