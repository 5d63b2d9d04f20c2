// Arbitrary public keys, signatures, contexts and messages for ML-DSA-65 and
// ed25519 verification: nothing may crash, and nothing made up may verify
// under the fixed key (the fuzzer cannot forge a signature).
//
// Input: a mode byte; bit 0 set means "the fixed key" (then no key bytes
// follow), otherwise 1952 key bytes follow; then 3309 signature bytes (bit 1
// of the mode cuts the signature to the bytes that are there, to exercise
// wrong lengths); a context length byte and the context; the rest is the
// message. The same bytes also go to ed25519 verification.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/fuzz/fuzz_reader.hpp"
#include "crypto/mldsa65.hpp"

using namespace quorvel::crypto;

namespace {

using fuzz::Reader;

const MlDsa65KeyPair& fixed_pair() {
  static const MlDsa65KeyPair pair = MlDsa65KeyPair::from_seed(MlDsa65Seed{0x51});
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Reader in{data + 1, size - 1};
  const std::uint8_t mode = data[0];
  const bool fixed_key = mode & 1;
  std::vector<std::uint8_t> key;
  if (fixed_key) {
    key.assign(fixed_pair().public_key().begin(), fixed_pair().public_key().end());
  } else {
    auto k = in.take(mldsa65_public_key_bytes);
    key.assign(k.begin(), k.end());
  }
  auto s = in.take(mldsa65_signature_bytes);
  std::vector<std::uint8_t> sig(s.begin(), s.end());
  if (!(mode & 2)) sig.resize(mldsa65_signature_bytes);
  const std::size_t context_size = in.size ? in.take(1)[0] : 0;
  const ByteSpan context = in.take(context_size);
  const ByteSpan message(in.data, in.size);

  const bool valid = mldsa65_verify(key, message, sig, context);
  // Under the fixed key only a signature that the key made verifies, and its
  // secret key is not in the input.
  if (fixed_key && valid) {
    const auto again = fixed_pair().sign(message, context, MlDsaSigning::deterministic);
    if (!again || std::vector<std::uint8_t>(again->begin(), again->end()) != sig) {
      // A hedged signature of the fixed key cannot be in a seed; anything
      // else that verifies is a forgery.
      std::abort();
    }
  }

  // ed25519 over the same bytes: a key, a signature, the message.
  Reader ed{data, size};
  const ByteSpan ed_key = ed.take(32);
  const ByteSpan ed_sig = ed.take(64);
  (void)verify_signature(ed_key, ByteSpan(ed.data, ed.size), ed_sig);
  (void)is_valid_public_key(ed_key);
  return 0;
}
