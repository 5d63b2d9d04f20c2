#include "crypto/mldsa/keccak.hpp"

#include <array>
#include <bit>

#include "crypto/bytes.hpp"

namespace quorvel::crypto::mldsa {
namespace {

static_assert(std::endian::native == std::endian::little, "the sponge reads its lanes as little-endian bytes");

// Round constants from the LFSR of FIPS 202 (rc(t)), computed once at compile time.
consteval std::array<std::uint64_t, 24> round_constants() {
  std::array<std::uint64_t, 24> rc{};
  std::uint8_t r = 1;
  auto next_bit = [&r]() {
    const bool bit = r & 1;
    r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x71 : (r << 1));
    return bit;
  };
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c = 0;
    for (int j = 0; j < 7; ++j)
      if (next_bit()) c |= std::uint64_t{1} << ((1 << j) - 1);
    rc[round] = c;
  }
  return rc;
}

constexpr auto rc = round_constants();

}  // namespace

void keccak_f1600(std::uint64_t a[25]) {
  // The lanes live in registers for the whole permutation; each round is
  // theta, rho and pi together (b = moved and rotated lanes), chi and iota.
  std::uint64_t a00 = a[0];
  std::uint64_t a01 = a[1];
  std::uint64_t a02 = a[2];
  std::uint64_t a03 = a[3];
  std::uint64_t a04 = a[4];
  std::uint64_t a05 = a[5];
  std::uint64_t a06 = a[6];
  std::uint64_t a07 = a[7];
  std::uint64_t a08 = a[8];
  std::uint64_t a09 = a[9];
  std::uint64_t a10 = a[10];
  std::uint64_t a11 = a[11];
  std::uint64_t a12 = a[12];
  std::uint64_t a13 = a[13];
  std::uint64_t a14 = a[14];
  std::uint64_t a15 = a[15];
  std::uint64_t a16 = a[16];
  std::uint64_t a17 = a[17];
  std::uint64_t a18 = a[18];
  std::uint64_t a19 = a[19];
  std::uint64_t a20 = a[20];
  std::uint64_t a21 = a[21];
  std::uint64_t a22 = a[22];
  std::uint64_t a23 = a[23];
  std::uint64_t a24 = a[24];
  for (int round = 0; round < 24; ++round) {
    const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20, c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21,
                        c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22, c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23,
                        c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b01 = std::rotl(a06 ^ d1, 44);
    const std::uint64_t b02 = std::rotl(a12 ^ d2, 43);
    const std::uint64_t b03 = std::rotl(a18 ^ d3, 21);
    const std::uint64_t b04 = std::rotl(a24 ^ d4, 14);
    const std::uint64_t b05 = std::rotl(a03 ^ d3, 28);
    const std::uint64_t b06 = std::rotl(a09 ^ d4, 20);
    const std::uint64_t b07 = std::rotl(a10 ^ d0, 3);
    const std::uint64_t b08 = std::rotl(a16 ^ d1, 45);
    const std::uint64_t b09 = std::rotl(a22 ^ d2, 61);
    const std::uint64_t b10 = std::rotl(a01 ^ d1, 1);
    const std::uint64_t b11 = std::rotl(a07 ^ d2, 6);
    const std::uint64_t b12 = std::rotl(a13 ^ d3, 25);
    const std::uint64_t b13 = std::rotl(a19 ^ d4, 8);
    const std::uint64_t b14 = std::rotl(a20 ^ d0, 18);
    const std::uint64_t b15 = std::rotl(a04 ^ d4, 27);
    const std::uint64_t b16 = std::rotl(a05 ^ d0, 36);
    const std::uint64_t b17 = std::rotl(a11 ^ d1, 10);
    const std::uint64_t b18 = std::rotl(a17 ^ d2, 15);
    const std::uint64_t b19 = std::rotl(a23 ^ d3, 56);
    const std::uint64_t b20 = std::rotl(a02 ^ d2, 62);
    const std::uint64_t b21 = std::rotl(a08 ^ d3, 55);
    const std::uint64_t b22 = std::rotl(a14 ^ d4, 39);
    const std::uint64_t b23 = std::rotl(a15 ^ d0, 41);
    const std::uint64_t b24 = std::rotl(a21 ^ d1, 2);
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a00 ^= rc[round];
  }
  a[0] = a00;
  a[1] = a01;
  a[2] = a02;
  a[3] = a03;
  a[4] = a04;
  a[5] = a05;
  a[6] = a06;
  a[7] = a07;
  a[8] = a08;
  a[9] = a09;
  a[10] = a10;
  a[11] = a11;
  a[12] = a12;
  a[13] = a13;
  a[14] = a14;
  a[15] = a15;
  a[16] = a16;
  a[17] = a17;
  a[18] = a18;
  a[19] = a19;
  a[20] = a20;
  a[21] = a21;
  a[22] = a22;
  a[23] = a23;
  a[24] = a24;
}

template <std::size_t R>
void Shake<R>::wipe() {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(state_), sizeof state_});
  pos_ = 0;
}
template class Shake<168>;
template class Shake<136>;

void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  Shake256 h;
  h.absorb(in);
  h.finish();
  h.squeeze(out);
}

}  // namespace quorvel::crypto::mldsa
