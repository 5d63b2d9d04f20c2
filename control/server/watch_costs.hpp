#pragma once
// Where the watches of the server spend their time, for measurements: sums
// over every watch cycle since the start, in nanoseconds per phase. Keeping
// them costs two clock reads a phase; the benchmarks read them (together
// with the store's lock_wait_ns) to say where a fan-out's time went.
//
// The control watch and the rules watch keep theirs apart:
// server.part<WatchCosts>() and server.part<RulesWatchCosts>().

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::server {

struct WatchCosts {
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> build_ns{0};   // reading the caller and building its state
  std::atomic<std::uint64_t> encode_ns{0};  // comparing with the last one sent, encoding
  std::atomic<std::uint64_t> send_ns{0};    // handing the frame to the stream (QUIC)
};

struct RulesWatchCosts : WatchCosts {};

// Adds the time since the last mark to one phase at a time.
class PhaseClock {
 public:
  void mark(std::atomic<std::uint64_t>& phase) {
    const auto now = std::chrono::steady_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at_).count();
    phase.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
    at_ = now;
  }
  void restart() { at_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::now();
};

}  // namespace quorvel::server
