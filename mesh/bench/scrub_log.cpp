// Scrubbing 10 MiB of log lines of the programs' own shape (timestamps,
// levels, spans, fields, addresses, paths, host names and known names), as
// the end of a long log travels in a problem report. Goal: 50 MiB/s or more.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "mesh/scrub/log_line.hpp"
#include "mesh/scrub/scrubber.hpp"

namespace quorvel::mesh::scrub {
namespace {

constexpr std::size_t log_bytes = 10 * 1024 * 1024;

std::string sample_log() {
  constexpr std::array<std::string_view, 8> shapes = {
      "{}  INFO quorvel_mesh::sync: the network map is current version={} took={}ms",
      "{}  WARN sync{{peer=kim-laptop n={}}}: quorvel_mesh::links: no direct path to 203.0.113.{} over relay",
      "{} DEBUG quorvel_p2p::endpoint: sent {} bytes to [2001:db8::{}]:7000 endpoint=3f5a9c0e7b2d4e6f8a1b3c5d",
      "{}  INFO quorvel_daemon::files: saved /home/jane/Downloads/report-{}.pdf size={}KB",
      "{} ERROR quorvel_mesh::control: request to https://control.example.net/api/{} failed: timed out after {}s",
      "{}  INFO quorvel_desktop::app: Jane Doe opened the machines page, {} machines, {} online",
      "{} DEBUG quorvel_net::dns: answer for nas.office.lan is 192.168.1.{} ttl={}",
      "{}  INFO quorvel_mesh::names: user=jane.doe@example.com token=abcdef{} signed in, code {}",
  };
  std::string log;
  log.reserve(log_bytes + 256);
  for (std::size_t n = 0; log.size() < log_bytes; ++n) {
    const std::string when = fmt::format("2026-12-29T21:{:02}:{:02}.{:03}Z", n / 3600 % 60, n / 60 % 60, n % 1000);
    log += fmt::format(fmt::runtime(shapes[n % shapes.size()]), when, n % 251, n % 97 + 1);
    log += '\n';
  }
  return log;
}

void scrub_ten_mib(benchmark::State& state) {
  const std::string log = sample_log();
  for (auto _ : state) {
    Scrubber s = new_scrubber();
    s.add_name("Jane Doe", "user");
    s.add_name("kim-laptop", "device");
    s.add_name("nas.office.lan", "host");
    benchmark::DoNotOptimize(scrub_log(s, log));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(scrub_ten_mib)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::mesh::scrub

BENCHMARK_MAIN();
