// Arbitrary bytes as a proof stream's contents: the length check and the
// body reader must neither crash nor allocate more than the limit allows.

#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/proof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (in.size() >= 4) {
    const std::uint32_t n = (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) |
                            (std::uint32_t(in[2]) << 8) | std::uint32_t(in[3]);
    if (n <= quorvel::p2p::max_pq_proof_body_bytes && in.size() - 4 >= n) {
      auto proof = quorvel::p2p::decode_pq_proof(in.subspan(4, n));
      if (proof) {
        auto again = quorvel::p2p::decode_pq_proof(quorvel::p2p::encode_pq_proof(*proof));
        if (!again || !(*again == *proof)) __builtin_trap();
      }
    }
  }
  (void)quorvel::p2p::decode_pq_proof(in);
  return 0;
}
