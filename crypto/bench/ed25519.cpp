// ed25519 verification of one key's signatures on one thread: ours with the
// key's table against libsodium's, the same key and signatures; and the
// making of a key's table.

#include <benchmark/benchmark.h>

#include "crypto/ed25519.hpp"
#include "crypto/ed25519_verify.hpp"
#include "crypto/verifying_key.hpp"

namespace {

using namespace quorvel::crypto;

struct Signed {
  SecretKey key = SecretKey::from_seed(Ed25519Seed{7});
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<Signature> sigs;
  Signed() {
    for (int i = 0; i < 64; ++i) {
      // About the size of an audit record.
      messages.emplace_back(180, static_cast<std::uint8_t>(i));
      sigs.push_back(key.sign(messages.back()));
    }
  }
};

const Signed& signed_set() {
  static const Signed s;
  return s;
}

void verify_libsodium(benchmark::State& state) {
  const auto& s = signed_set();
  const auto pk = s.key.public_key();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detail::ed25519_verify_sodium(pk.data(), s.messages[i % 64], s.sigs[i % 64]));
    ++i;
  }
}

void verify_ours(benchmark::State& state) {
  const auto& s = signed_set();
  const auto key = VerifyingKey::from(s.key.public_key());
  for (int i = 0; i < 4; ++i) key->verifies(s.messages[0], s.sigs[0]);  // past the first checks: the table is made
  std::size_t i = 0;
  for (auto _ : state) {
    if (!key->verifies(s.messages[i % 64], s.sigs[i % 64])) state.SkipWithError("a valid signature was refused");
    ++i;
  }
}

void make_table(benchmark::State& state) {
  const auto pk = signed_set().key.public_key();
  detail::EdPoint point;
  detail::ed_decompress(point, pk.data());
  for (auto _ : state) benchmark::DoNotOptimize(detail::ed_table_of(point));
}

BENCHMARK(verify_libsodium)->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(make_table)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
