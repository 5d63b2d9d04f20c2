/*
 * Holds the Keccak permutation, written once as a template and run either on one state of 25 lanes
 * or on four states side by side in vectors. The sponges in the header call it between blocks, and
 * shake256 takes a single-state sponge through its whole course. No branch or index in the
 * permutation depends on the value of a lane, only on the round number.
 */
#include "crypto/mldsa/keccak.hpp"

#include <array>
#include <bit>

#include "crypto/bytes.hpp"

// The vector helpers below are inlined and never cross a translation unit,
// so the calling convention of vectors without AVX does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvel::crypto::mldsa {
namespace {

static_assert(std::endian::native == std::endian::little, "the sponge reads its lanes as little-endian bytes");

// Round constants from the LFSR of FIPS 202 (rc(t)), computed once at compile time.
consteval std::array<std::uint64_t, 24> round_constants() {
  std::array<std::uint64_t, 24> rc{};
  std::uint8_t r = 1;
  auto next_bit = [&r]() {
    const bool bit = r & 1;
    // Multiplies r by x modulo x^8 + x^6 + x^5 + x^4 + 1; 0x71 is the polynomial without its top
    // term, which the cast drops.
    r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x71 : (r << 1));
    return bit;
  };
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c = 0;
    // The register runs on from round to round, so each round must draw exactly seven bits. They
    // land on bits 0, 1, 3, 7, 15, 31 and 63; round 0 draws a 1 and six zeros, so rc[0] is 1.
    for (int j = 0; j < 7; ++j)
      if (next_bit()) c |= std::uint64_t{1} << ((1 << j) - 1);
    rc[round] = c;
  }
  return rc;
}

constexpr auto rc = round_constants();

inline std::uint64_t rotl(std::uint64_t x, int r) { return std::rotl(x, r); }
// r must be from 1 to 63, since a shift by 64 is undefined. The one lane with rotation 0 is
// therefore taken without rotl below.
inline Lanes4 rotl(Lanes4 x, int r) { return (x << r) | (x >> (64 - r)); }

// Inlined into each caller, so that the AVX2 clone of the four-way form gets
// AVX2 code for the whole permutation.
template <class Lane>
[[gnu::always_inline]] inline void permute(Lane* a) {
  // The lanes live in registers for the whole permutation; each round is
  // theta, rho and pi together (b = moved and rotated lanes), chi and iota.
  Lane a00 = a[0];
  Lane a01 = a[1];
  Lane a02 = a[2];
  Lane a03 = a[3];
  Lane a04 = a[4];
  Lane a05 = a[5];
  Lane a06 = a[6];
  Lane a07 = a[7];
  Lane a08 = a[8];
  Lane a09 = a[9];
  Lane a10 = a[10];
  Lane a11 = a[11];
  Lane a12 = a[12];
  Lane a13 = a[13];
  Lane a14 = a[14];
  Lane a15 = a[15];
  Lane a16 = a[16];
  Lane a17 = a[17];
  Lane a18 = a[18];
  Lane a19 = a[19];
  Lane a20 = a[20];
  Lane a21 = a[21];
  Lane a22 = a[22];
  Lane a23 = a[23];
  Lane a24 = a[24];
  for (int round = 0; round < 24; ++round) {
    // Theta: lane number x + 5y sits in column x, and c0 to c4 are the parities of the columns.
    // All five must be taken before any lane changes.
    const Lane c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20, c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21,
                        c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22, c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23,
                        c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const Lane d0 = c4 ^ rotl(c1, 1);
    const Lane d1 = c0 ^ rotl(c2, 1);
    const Lane d2 = c1 ^ rotl(c3, 1);
    const Lane d3 = c2 ^ rotl(c4, 1);
    const Lane d4 = c3 ^ rotl(c0, 1);
    const Lane b00 = a00 ^ d0;
    // The lane at (x, y) moves to column y, row (2x + 3y) mod 5. So a06, at (1, 1), goes to column
    // 1, row 0, which is b01, and turns by 44 bits.
    const Lane b01 = rotl(a06 ^ d1, 44);
    const Lane b02 = rotl(a12 ^ d2, 43);
    const Lane b03 = rotl(a18 ^ d3, 21);
    const Lane b04 = rotl(a24 ^ d4, 14);
    const Lane b05 = rotl(a03 ^ d3, 28);
    const Lane b06 = rotl(a09 ^ d4, 20);
    const Lane b07 = rotl(a10 ^ d0, 3);
    const Lane b08 = rotl(a16 ^ d1, 45);
    const Lane b09 = rotl(a22 ^ d2, 61);
    const Lane b10 = rotl(a01 ^ d1, 1);
    const Lane b11 = rotl(a07 ^ d2, 6);
    const Lane b12 = rotl(a13 ^ d3, 25);
    const Lane b13 = rotl(a19 ^ d4, 8);
    const Lane b14 = rotl(a20 ^ d0, 18);
    const Lane b15 = rotl(a04 ^ d4, 27);
    const Lane b16 = rotl(a05 ^ d0, 36);
    const Lane b17 = rotl(a11 ^ d1, 10);
    const Lane b18 = rotl(a17 ^ d2, 15);
    const Lane b19 = rotl(a23 ^ d3, 56);
    const Lane b20 = rotl(a02 ^ d2, 62);
    const Lane b21 = rotl(a08 ^ d3, 55);
    const Lane b22 = rotl(a14 ^ d4, 39);
    const Lane b23 = rotl(a15 ^ d0, 41);
    const Lane b24 = rotl(a21 ^ d1, 2);
    // Chi works on rows of five and reads only the b lanes, so the a lanes can be overwritten in
    // place: a03 and a04 still need the old b00 and b01.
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
    // Iota: for Lanes4 the one constant is spread over all four states.
    a00 ^= static_cast<std::uint64_t>(rc[round]);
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

}  // namespace

void keccak_f1600(std::uint64_t a[25]) { permute(a); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
// GCC compiles the function twice, for x86-64-v3 and for the baseline, and the choice is made at
// run time by the processor. Other builds have the one plain form.
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void keccak_f1600_x4(Lanes4 a[25]) {
  permute(a);
}

template <std::size_t R>
void Shake<R>::wipe() {
  // The qualifier is needed, because inside the class a plain wipe finds this member.
  crypto::wipe({reinterpret_cast<std::uint8_t*>(state_), sizeof state_});
  pos_ = 0;
}
// wipe is defined here and not in the header, so a Shake of another rate needs its own line before
// its wipe can link.
template class Shake<168>;
template class Shake<136>;

// finish must stand between the other two: it pads the input and permutes. An empty input is
// padded at position 0, and an out longer than 136 bytes makes squeeze permute again.
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  Shake256 h;
  h.absorb(in);
  h.finish();
  h.squeeze(out);
}

}  // namespace quorvel::crypto::mldsa
