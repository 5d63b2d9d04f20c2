#pragma once
// SHAKE128 and SHAKE256 (FIPS 202) with absorbing and squeezing in any number
// of steps, as ML-DSA samples its polynomials from one stream each. Written
// here rather than taken from OpenSSL 3.0, whose XOF cannot be squeezed twice.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quorvel::crypto::mldsa {

void keccak_f1600(std::uint64_t state[25]);

// Four states side by side, lane i of all four in one vector, so that four
// independent samplers run in one permutation (AVX2 where there is AVX2).
typedef std::uint64_t Lanes4 __attribute__((vector_size(32)));
void keccak_f1600_x4(Lanes4 state[25]);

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

// Four SHAKE instances over four inputs of one length below the rate, each
// squeezed block by block.
template <std::size_t RateBytes>
class ShakeX4 {
 public:
  static constexpr std::size_t rate = RateBytes;

  ShakeX4(const std::uint8_t* const in[4], std::size_t len) {
    for (int j = 0; j < 4; ++j) {
      std::uint8_t block[rate] = {};
      for (std::size_t i = 0; i < len; ++i) block[i] = in[j][i];
      block[len] ^= 0x1F;
      block[rate - 1] ^= 0x80;
      for (std::size_t w = 0; w < rate / 8; ++w) {
        std::uint64_t lane = 0;
        for (int b = 0; b < 8; ++b) lane |= std::uint64_t{block[8 * w + b]} << (8 * b);
        state_[w][j] = lane;
      }
    }
  }

  // The next block of each of the four streams.
  void squeeze_block(std::uint8_t* const out[4]) {
    keccak_f1600_x4(state_);
    // Lanes are little-endian, as in Shake.
    for (std::size_t w = 0; w < rate / 8; ++w)
      for (int j = 0; j < 4; ++j) {
        const std::uint64_t lane = state_[w][j];
        std::memcpy(out[j] + 8 * w, &lane, 8);
      }
  }

  void wipe() {
    for (auto& lane : state_) lane = Lanes4{};
    // Keep the compiler from dropping the stores of a dead object.
    asm volatile("" : : "r"(state_) : "memory");
  }

 private:
  Lanes4 state_[25] = {};
};

// SHAKE256 of one input into out.
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in);

}  // namespace quorvel::crypto::mldsa
