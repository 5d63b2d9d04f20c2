#pragma once
// SHAKE128 and SHAKE256 (FIPS 202) with absorbing and squeezing in any number
// of steps, as ML-DSA samples its polynomials from one stream each. Written
// here rather than taken from OpenSSL 3.0, whose XOF cannot be squeezed twice.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto::mldsa {

void keccak_f1600(std::uint64_t state[25]);

template <std::size_t RateBytes>
class Shake {
 public:
  static constexpr std::size_t rate = RateBytes;

  void absorb(std::span<const std::uint8_t> in) {
    auto* s = bytes();
    for (std::uint8_t b : in) {
      s[pos_++] ^= b;
      if (pos_ == rate) {
        keccak_f1600(state_);
        pos_ = 0;
      }
    }
  }
  void absorb_byte(std::uint8_t b) { absorb({&b, 1}); }

  // Ends the input; squeezing may begin.
  void finish() {
    auto* s = bytes();
    s[pos_] ^= 0x1F;
    s[rate - 1] ^= 0x80;
    keccak_f1600(state_);
    pos_ = 0;
  }

  void squeeze(std::span<std::uint8_t> out) {
    const auto* s = bytes();
    for (auto& b : out) {
      if (pos_ == rate) {
        keccak_f1600(state_);
        pos_ = 0;
      }
      b = s[pos_++];
    }
  }

  // Whole blocks, when the squeeze position is at a block boundary (right
  // after finish() or after earlier whole blocks).
  void squeeze_blocks(std::uint8_t* out, std::size_t blocks) {
    const auto* s = bytes();
    for (std::size_t i = 0; i < blocks; ++i) {
      if (pos_ == rate) keccak_f1600(state_);
      for (std::size_t j = 0; j < rate; ++j) out[i * rate + j] = s[j];
      pos_ = rate;
    }
  }

  void wipe();

 private:
  // The lanes are little-endian, so on x86-64 the state's bytes are the
  // sponge's bytes in order.
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(state_); }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(state_); }

  std::uint64_t state_[25] = {};
  std::size_t pos_ = 0;
};

using Shake128 = Shake<168>;
using Shake256 = Shake<136>;

// SHAKE256 of one input into out.
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in);

}  // namespace quorvel::crypto::mldsa
