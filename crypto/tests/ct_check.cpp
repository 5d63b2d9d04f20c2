// Run under valgrind (see crypto/mldsa/ct_check.hpp): key generation and
// signing with the seed and rnd marked secret. memcheck exits non-zero when a
// branch or a memory index depends on them beyond what FIPS 204 lets a signer
// reveal.

#include <valgrind/memcheck.h>

#include <cstdio>

#include "crypto/mldsa65.hpp"

using namespace quorvel::crypto;

int main() {
  int made = 0;
  for (std::uint8_t round = 0; round < 3; ++round) {
    MlDsa65Seed seed{round, 0x5E, 0xED};
    VALGRIND_MAKE_MEM_UNDEFINED(seed.data(), seed.size());
    const auto pair = MlDsa65KeyPair::from_seed(seed);
    for (std::uint8_t m = 0; m < 4; ++m) {
      const std::uint8_t message[3] = {round, m, 0x42};
      MlDsa65Rnd rnd{m, round};
      VALGRIND_MAKE_MEM_UNDEFINED(rnd.data(), rnd.size());
      auto sig = pair.sign_with_rnd(message, {}, rnd);
      if (!sig) return 2;
      // The signature is public; verifying it uses public data only.
      VALGRIND_MAKE_MEM_DEFINED(sig->data(), sig->size());
      if (!mldsa65_verify(pair.public_key(), message, *sig)) return 3;
      ++made;
    }
  }
  std::printf("%d signatures made and verified\n", made);
  return 0;
}
