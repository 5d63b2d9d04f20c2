// ed25519 verification of one key's signatures on one thread, as a log's
// check runs it: the key checked once, then each signature.

#include <benchmark/benchmark.h>

#include "crypto/ed25519.hpp"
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

void verify_checked_key(benchmark::State& state) {
  const auto& s = signed_set();
  const auto key = VerifyingKey::from(s.key.public_key());
  std::size_t i = 0;
  for (auto _ : state) {
    if (!key->verifies(s.messages[i % 64], s.sigs[i % 64])) state.SkipWithError("a valid signature was refused");
    ++i;
  }
}

BENCHMARK(verify_checked_key)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
