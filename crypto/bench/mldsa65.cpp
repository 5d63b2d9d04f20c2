// ML-DSA-65 key generation, signing and verification per second.

#include <benchmark/benchmark.h>

#include "crypto/mldsa65.hpp"

namespace {

using namespace quorvel::crypto;

const std::vector<std::uint8_t> message(83, 0x42);  // the size of a connection proof

void keygen(benchmark::State& state) {
  MlDsa65Seed seed{};
  for (auto _ : state) {
    // A new seed on each pass, so that key generation does not repeat the same input back to back.
    ++seed[0];
    auto pair = MlDsa65KeyPair::from_seed(seed);
    benchmark::DoNotOptimize(pair.public_key().data());
  }
  // kIsRate divides the count by the measured time: 2000 iterations in half a second show as 4000
  // per second.
  state.counters["per_sec"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void sign(benchmark::State& state) {
  // The key pair is made outside the timed loop, so only signing is measured.
  const auto pair = MlDsa65KeyPair::from_seed(MlDsa65Seed{1});
  for (auto _ : state) {
    auto sig = pair.sign(message);
    benchmark::DoNotOptimize(sig.data());
  }
  state.counters["per_sec"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Signs the same message with the same key as sign, but hands the encoded secret key to the free
// function each time, so the two results show what starting from the encoded form costs.
void sign_from_encoded_key(benchmark::State& state) {
  const auto pair = MlDsa65KeyPair::from_seed(MlDsa65Seed{1});
  for (auto _ : state) {
    auto sig = mldsa65_sign(pair.secret_key(), message);
    benchmark::DoNotOptimize(sig->data());
  }
  state.counters["per_sec"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void verify(benchmark::State& state) {
  const auto pair = MlDsa65KeyPair::from_seed(MlDsa65Seed{1});
  const auto sig = pair.sign(message);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa65_verify(pair.public_key(), message, sig));
  state.counters["per_sec"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(keygen)->Unit(benchmark::kMicrosecond);
BENCHMARK(sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(sign_from_encoded_key)->Unit(benchmark::kMicrosecond);
BENCHMARK(verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
