/*
 * Packs polynomials into bytes and back through one pair of templates. Each named pair of
 * functions fixes a width and an offset, which must agree between writer and reader. Lengths are
 * not passed: a buffer must hold n * Bits / 8 bytes.
 */
#include "crypto/mldsa/packing.hpp"

namespace quorvel::crypto::mldsa {
namespace {

// Writes n fields of Bits bits each: field i is offset - p.c[i] (or p.c[i]
// itself when Subtract is false).
template <int Bits, bool Subtract>
void pack(std::uint8_t* out, const Poly& p, std::int32_t offset) {
  std::uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < n; ++i) {
    // The offset maps signed coefficients to non-negative fields: with eta = 4, -4 is stored as 8
    // and 4 as 0.
    const std::uint32_t v = static_cast<std::uint32_t>(Subtract ? offset - p.c[i] : p.c[i]) & ((1u << Bits) - 1);
    acc |= std::uint64_t{v} << have;
    have += Bits;
    // At most 7 bits stay behind, and 256 fields of any width fill whole bytes, so nothing is left
    // at the end.
    while (have >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

template <int Bits, bool Subtract>
void unpack(Poly& p, const std::uint8_t* in, std::int32_t offset) {
  std::uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < n; ++i) {
    while (have < Bits) {
      acc |= std::uint64_t{*in++} << have;
      have += 8;
    }
    const std::int32_t v = static_cast<std::int32_t>(acc & ((1u << Bits) - 1));
    acc >>= Bits;
    have -= Bits;
    // Every field value is taken as it is: 15 read with offset 4 gives -11.
    p.c[i] = Subtract ? offset - v : v;
  }
}

}  // namespace

void pack_t1(std::uint8_t* out, const Poly& p) { pack<10, false>(out, p, 0); }
void unpack_t1(Poly& p, const std::uint8_t* in) { unpack<10, false>(p, in, 0); }
void pack_eta(std::uint8_t* out, const Poly& p) { pack<4, true>(out, p, eta); }
void unpack_eta(Poly& p, const std::uint8_t* in) { unpack<4, true>(p, in, eta); }
void pack_t0(std::uint8_t* out, const Poly& p) { pack<13, true>(out, p, 1 << (d - 1)); }
void unpack_t0(Poly& p, const std::uint8_t* in) { unpack<13, true>(p, in, 1 << (d - 1)); }
void pack_z(std::uint8_t* out, const Poly& p) { pack<20, true>(out, p, gamma1); }
void unpack_z(Poly& p, const std::uint8_t* in) { unpack<20, true>(p, in, gamma1); }
void pack_w1(std::uint8_t* out, const Poly& p) { pack<4, false>(out, p, 0); }

}  // namespace quorvel::crypto::mldsa
