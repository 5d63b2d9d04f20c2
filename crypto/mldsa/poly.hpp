#pragma once
// Polynomials of Z_q[X]/(X^256 + 1): arithmetic in Montgomery form (R = 2^32),
// the number-theoretic transform, and the rounding of FIPS 204 (Power2Round,
// Decompose, hints). Everything that may touch a secret runs in constant
// time: no branch and no memory index depends on a coefficient.
//
// Ranges: NTT takes coefficients below q in size and gives them below 9q;
// products are Montgomery-reduced to below q; inv_ntt_to_mont reduces its input
// first and gives coefficients below q in size.

#include <array>
#include <cstdint>

#include "crypto/mldsa/params.hpp"

namespace quorvel::crypto::mldsa {

struct alignas(32) Poly {
  std::array<std::int32_t, n> c;
};

inline constexpr std::int32_t q_inv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(static_cast<std::uint64_t>(q) * q_inv) == 1u);

// a * 2^-32 mod q, in (-q, q), for |a| < 2^31 * q.
constexpr std::int32_t montgomery_reduce(std::int64_t a) {
  const std::int32_t t = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint32_t>(q_inv)));
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * q) >> 32);
}

// A representative in [-6283009, 6283007] for a <= 2^31 - 2^22 - 1.
constexpr std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * q;
}

// Adds q when a is negative.
constexpr std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & q); }

// The standard representative in [0, q).
constexpr std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

void ntt(Poly& p);
void inv_ntt_to_mont(Poly& p);
// out = a * b * 2^-32, coefficient by coefficient (both in NTT form).
void pointwise_mont(Poly& out, const Poly& a, const Poly& b);
// out += a * b * 2^-32.
void pointwise_acc_mont(Poly& out, const Poly& a, const Poly& b);

void poly_add(Poly& out, const Poly& a, const Poly& b);
void poly_sub(Poly& out, const Poly& a, const Poly& b);
void poly_reduce(Poly& p);
void poly_freeze(Poly& p);
void poly_shift_left_d(Poly& p);

// Power2Round of a in [0, q): a = a1 * 2^13 + a0 with a0 in (-2^12, 2^12].
constexpr void power2round(std::int32_t a, std::int32_t& a1, std::int32_t& a0) {
  a1 = (a + (1 << (d - 1)) - 1) >> d;
  a0 = a - (a1 << d);
}

// Decompose of a in [0, q) for gamma2 = (q - 1) / 32: a = a1 * 2 gamma2 + a0
// with a0 in (-gamma2, gamma2], except that the top range wraps to a1 = 0 and
// a0 = a - q.
constexpr void decompose(std::int32_t a, std::int32_t& a1, std::int32_t& a0) {
  // a1 = round(a / (2 gamma2)) by multiplication: (a / 128, rounded up) *
  // 1025 / 2^22 is a / 523776 rounded, for every a below q.
  std::int32_t r1 = (a + 127) >> 7;
  r1 = (r1 * 1025 + (1 << 21)) >> 22;
  r1 &= 15;  // 16 is the wrapped top range
  std::int32_t r0 = a - r1 * 2 * gamma2;
  r0 -= (((q - 1) / 2 - r0) >> 31) & q;
  a1 = r1;
  a0 = r0;
}

constexpr std::int32_t high_bits(std::int32_t a) {
  std::int32_t a1 = 0, a0 = 0;
  decompose(a, a1, a0);
  return a1;
}

// UseHint (public data only).
constexpr std::int32_t use_hint(std::int32_t a, bool hint) {
  std::int32_t a1 = 0, a0 = 0;
  decompose(a, a1, a0);
  if (!hint) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// 1 when some coefficient (taken as the centred value, |c| < q/2) has
// |c| >= bound, else 0; the same work for every input.
std::int32_t exceeds_norm(const Poly& p, std::int32_t bound);

}  // namespace quorvel::crypto::mldsa
