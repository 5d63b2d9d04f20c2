#pragma once
// The bit packings of FIPS 204 (SimpleBitPack and BitPack): coefficients are
// written least significant bit first, one after the other. BitPack(w, a, b)
// stores b - w, so every field is non-negative.

#include <cstdint>

#include "crypto/mldsa/poly.hpp"

namespace quorvel::crypto::mldsa {

void pack_t1(std::uint8_t* out, const Poly& p);    // 10 bits, t1 in [0, 1023]
void unpack_t1(Poly& p, const std::uint8_t* in);
void pack_eta(std::uint8_t* out, const Poly& p);   // 4 bits of eta - c
void unpack_eta(Poly& p, const std::uint8_t* in);
void pack_t0(std::uint8_t* out, const Poly& p);    // 13 bits of 2^12 - c
void unpack_t0(Poly& p, const std::uint8_t* in);
void pack_z(std::uint8_t* out, const Poly& p);     // 20 bits of gamma1 - c
void unpack_z(Poly& p, const std::uint8_t* in);
void pack_w1(std::uint8_t* out, const Poly& p);    // 4 bits, w1 in [0, 15]

}  // namespace quorvel::crypto::mldsa
