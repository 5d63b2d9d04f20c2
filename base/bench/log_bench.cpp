// What a log call costs when its level is filtered out and when it writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.hpp"

namespace quorvel {
namespace {

void BM_FilteredOutCall(benchmark::State& state) {
  (void)init_logging("error", {.to_stderr = false});
  const Logger log = log_for("quorvel_mesh::trust");
  int i = 0;
  for (auto _ : state) {
    // The arguments are evaluated even when the level is filtered out, so the increment is part of
    // the measured cost.
    log.debug("peer {} sent {} bytes", "ab12cd34", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredOutCall);

void BM_WrittenToFile(benchmark::State& state) {
  // The process id keeps runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-log-bench-" + std::to_string(::getpid()));
  (void)init_logging("info", {.file = dir / "bench.log", .to_stderr = false});
  const Logger log = log_for("quorvel_mesh::trust");
  int i = 0;
  for (auto _ : state) log.info("peer {} sent {} bytes", "ab12cd34", ++i);
  (void)init_logging("error", {.to_stderr = false});
  // Removed only after logging was set up again without a file, so that the configuration no
  // longer names this directory.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WrittenToFile);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
