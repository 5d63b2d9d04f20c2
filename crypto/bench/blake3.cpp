// BLAKE3 throughput over a 1 GiB file, beside `b3sum --num-threads 1` on the
// same file. The counter b3sum_ratio is b3sum's time over ours: above 1 means
// we are faster. Both read the file from the page cache (it is written first).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bench/smoke.hpp"
#include "crypto/blake3.hpp"

namespace {

using namespace quorvel::crypto;
namespace fs = std::filesystem;

// 1 GiB, 64 MiB in the smoke run.
const std::size_t file_bytes = quorvel::bench::smoke_or(std::size_t{1} << 30, std::size_t{64} << 20);

// The static initialiser writes the file on the first call; later calls return the same path. The
// process id keeps parallel runs apart.
const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("qv-bench-blake3-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    // 131 is odd, so the low byte takes all 256 values before the pattern repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t written = 0; written < file_bytes; written += block.size()) {
      // A block is 1 MiB, so written >> 20 is its number and neighbouring blocks differ: block 5
      // starts with 5.
      block[0] = static_cast<char>(written >> 20);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

Hash hash_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  const Hash h = Blake3Hasher().update({static_cast<const std::uint8_t*>(map), size}).finish();
  ::munmap(map, size);
  return h;
}

// Keeps the fastest of three runs, each including the start of the shell and of b3sum. Returns 0
// when the command fails, for example because b3sum is not installed; the caller then reports 0
// for both b3sum counters instead of dividing by it.
double b3sum_seconds(const fs::path& p) {
  const std::string command = "b3sum --num-threads 1 '" + p.string() + "' > /dev/null";
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void blake3_1gib_file(benchmark::State& state) {
  const fs::path& p = big_file();
  hash_file(p);  // warm the page cache
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hash_file(p));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, secs);
    // UseManualTime below makes this the iteration's time, so one measurement feeds both the
    // report and best.
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  const double theirs = b3sum_seconds(p);
  state.counters["ours_GiB_per_s"] = 1.0 / best;
  state.counters["b3sum_GiB_per_s"] = theirs > 0 ? 1.0 / theirs : 0;
  state.counters["b3sum_ratio"] = theirs > 0 ? theirs / best : 0;
  fs::remove(p);
}

void blake3_small(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The iteration count is fixed so that the library does not call the function again to find one:
// the function removes the file at its end, while big_file() writes it only on its first call.
BENCHMARK(blake3_1gib_file)->UseManualTime()->Iterations(quorvel::bench::smoke_or(5, 1))->Unit(benchmark::kMillisecond);
BENCHMARK(blake3_small)->Arg(64)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
