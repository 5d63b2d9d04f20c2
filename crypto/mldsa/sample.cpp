#include "crypto/mldsa/sample.hpp"

#include "crypto/bytes.hpp"
#include "crypto/mldsa/keccak.hpp"

namespace quorvel::crypto::mldsa {

void sample_matrix_entry(Poly& out, std::span<const std::uint8_t, 32> rho, int row, int column) {
  Shake128 h;
  h.absorb(rho);
  h.absorb_byte(static_cast<std::uint8_t>(column));
  h.absorb_byte(static_cast<std::uint8_t>(row));
  h.finish();
  // Five blocks give 280 candidates, enough for 256 almost always.
  std::uint8_t buf[5 * Shake128::rate];
  std::size_t len = sizeof buf;
  h.squeeze_blocks(buf, 5);
  int count = 0;
  std::size_t pos = 0;
  while (count < n) {
    if (pos + 3 > len) {
      h.squeeze_blocks(buf, 1);
      len = Shake128::rate;
      pos = 0;
    }
    const std::int32_t t = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
    pos += 3;
    if (t < q) out.c[count++] = t;
  }
}

// Which nibbles are rejected depends only on the stream, and a rejected nibble
// says nothing about the accepted ones, so the branch leaks nothing about the
// coefficients.
void sample_bounded(Poly& out, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t r) {
  Shake256 h;
  h.absorb(rho_prime);
  h.absorb_byte(static_cast<std::uint8_t>(r));
  h.absorb_byte(static_cast<std::uint8_t>(r >> 8));
  h.finish();
  std::uint8_t buf[2 * Shake256::rate];
  std::size_t len = sizeof buf;
  h.squeeze_blocks(buf, 2);
  int count = 0;
  std::size_t pos = 0;
  while (count < n) {
    if (pos == len) {
      h.squeeze_blocks(buf, 1);
      len = Shake256::rate;
      pos = 0;
    }
    const std::int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    ++pos;
    if (lo < 9) out.c[count++] = eta - lo;
    if (hi < 9 && count < n) out.c[count++] = eta - hi;
  }
  h.wipe();
  crypto::wipe(buf);
}

void sample_mask(Poly& out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t index) {
  Shake256 h;
  h.absorb(rho_pp);
  h.absorb_byte(static_cast<std::uint8_t>(index));
  h.absorb_byte(static_cast<std::uint8_t>(index >> 8));
  h.finish();
  std::uint8_t buf[z_poly_bytes];
  h.squeeze(buf);
  // Two 20-bit values in every 5 bytes, least significant bit first.
  for (int i = 0; i < n / 2; ++i) {
    const std::uint8_t* b = buf + 5 * i;
    const std::uint64_t v = b[0] | (std::uint64_t{b[1]} << 8) | (std::uint64_t{b[2]} << 16) |
                            (std::uint64_t{b[3]} << 24) | (std::uint64_t{b[4]} << 32);
    out.c[2 * i] = gamma1 - static_cast<std::int32_t>(v & 0xFFFFF);
    out.c[2 * i + 1] = gamma1 - static_cast<std::int32_t>(v >> 20);
  }
  h.wipe();
  crypto::wipe(buf);
}

void sample_in_ball(Poly& out, std::span<const std::uint8_t> c_tilde) {
  Shake256 h;
  h.absorb(c_tilde);
  h.finish();
  std::uint8_t signs_bytes[8];
  h.squeeze(signs_bytes);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{signs_bytes[i]} << (8 * i);
  out.c.fill(0);
  for (int i = n - tau; i < n; ++i) {
    std::uint8_t j = 0;
    do {
      h.squeeze({&j, 1});
    } while (j > i);
    out.c[i] = out.c[j];
    out.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace quorvel::crypto::mldsa
