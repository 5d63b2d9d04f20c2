/*
 * Sets the scheme's parameters as compile-time constants and derives the packed sizes from them;
 * the assertions at the end stop the build when a total moves.
 */
#pragma once
// The parameters of ML-DSA-65 (FIPS 204, table 1) and the sizes they give.

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::mldsa {

inline constexpr std::int32_t q = 8380417;
inline constexpr int n = 256;
inline constexpr int d = 13;
inline constexpr int tau = 49;
inline constexpr int lambda = 192;
inline constexpr std::int32_t gamma1 = 1 << 19;
// The division is exact and gives 261888. Steps of 2 * gamma2 cut q - 1 into 16 parts, which is
// why w1 fits in 4 bits.
inline constexpr std::int32_t gamma2 = (q - 1) / 32;
inline constexpr int k = 6;
inline constexpr int l = 5;
inline constexpr std::int32_t eta = 4;
// 49 * 4 = 196, the most a coefficient can reach when tau entries of 1 or -1 multiply coefficients
// within eta.
inline constexpr std::int32_t beta = tau * eta;
inline constexpr int omega = 55;

inline constexpr std::size_t c_tilde_bytes = lambda / 4;          // 48
inline constexpr std::size_t t1_poly_bytes = n * 10 / 8;          // 320
inline constexpr std::size_t t0_poly_bytes = n * 13 / 8;          // 416
inline constexpr std::size_t eta_poly_bytes = n * 4 / 8;          // 128
inline constexpr std::size_t z_poly_bytes = n * 20 / 8;           // 640
inline constexpr std::size_t w1_poly_bytes = n * 4 / 8;           // 128

inline constexpr std::size_t public_key_bytes = 32 + k * t1_poly_bytes;
inline constexpr std::size_t secret_key_bytes = 32 + 32 + 64 + (l + k) * eta_poly_bytes + k * t0_poly_bytes;
// 48 + 5 * 640 + 55 + 6 = 3309; the last two terms hold the hint.
inline constexpr std::size_t signature_bytes = c_tilde_bytes + l * z_poly_bytes + omega + k;

static_assert(public_key_bytes == 1952);
static_assert(secret_key_bytes == 4032);
static_assert(signature_bytes == 3309);

}  // namespace quorvel::crypto::mldsa
