/*
 * Expands short seeds into polynomials from SHAKE output: uniform matrix entries, small secret
 * coefficients, signing masks and the sparse challenge. The uniform and bounded parsers reject
 * some values, so their callers squeeze block after block until n coefficients are accepted, while
 * a mask takes a fixed number of bytes. The x4 forms build four seeds with the byte layout of the
 * single forms, so both must give the same polynomials. The samplers of secret values wipe their
 * hash state and buffers before they return.
 */
#include "crypto/mldsa/sample.hpp"

#include "crypto/bytes.hpp"
#include "crypto/mldsa/ct_check.hpp"
#include "crypto/mldsa/keccak.hpp"

namespace quorvel::crypto::mldsa {
namespace {

// RejNTTPoly's step: three bytes, 23 bits, kept when below q. Returns the new count.
int parse_uniform(Poly& out, int count, const std::uint8_t* buf, std::size_t len) {
  // The count carries over from block to block. A 168-byte SHAKE128 block holds exactly 56
  // triples, so no bytes are left at its end.
  for (std::size_t pos = 0; count < n && pos + 3 <= len; pos += 3) {
    // Dropping the top bit leaves 0 to 8388607. The 8191 values from q = 8380417 up are rejected,
    // since reducing them would favour small residues.
    const std::int32_t t = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
    if (t < q) out.c[count++] = t;
  }
  return count;
}

// RejBoundedPoly's step for eta = 4: each nibble below 9 gives 4 - nibble.
// Which nibbles are rejected depends only on the stream, and a rejected nibble
// says nothing about the accepted ones, so the branch leaks nothing about the
// coefficients.
int parse_bounded(Poly& out, int count, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; count < n && pos < len; ++pos) {
    // The byte 0x93 has lo = 3, which gives the coefficient 1, and hi = 9, which is rejected.
    const std::int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    bool take[2] = {lo < 9, hi < 9};
    QV_CT_PUBLIC(take, sizeof take);
    if (take[0]) out.c[count++] = eta - lo;
    // The low nibble may have filled the last place, so the count is tested again before this
    // write.
    if (take[1] && count < n) out.c[count++] = eta - hi;
  }
  return count;
}

// ExpandMask's BitUnpack: two 20-bit values in every 5 bytes.
void parse_mask(Poly& out, const std::uint8_t* buf) {
  for (int i = 0; i < n / 2; ++i) {
    const std::uint8_t* b = buf + 5 * i;
    const std::uint64_t v = b[0] | (std::uint64_t{b[1]} << 8) | (std::uint64_t{b[2]} << 16) |
                            (std::uint64_t{b[3]} << 24) | (std::uint64_t{b[4]} << 32);
    // With gamma1 = 2^19, the field 0 gives 524288 and 0xFFFFF gives -524287.
    out.c[2 * i] = gamma1 - static_cast<std::int32_t>(v & 0xFFFFF);
    out.c[2 * i + 1] = gamma1 - static_cast<std::int32_t>(v >> 20);
  }
}

// Runs four rejection samplers side by side until all four are full.
template <std::size_t Rate, class Parse>
void sample_four(Poly* const out[4], const std::uint8_t* const in[4], std::size_t in_len, Parse parse) {
  ShakeX4<Rate> h(in, in_len);
  std::uint8_t bufs[4][Rate];
  std::uint8_t* const outs[4] = {bufs[0], bufs[1], bufs[2], bufs[3]};
  int counts[4] = {};
  // A full stream is still squeezed with the others, but its parser returns at once because its
  // count is already n.
  for (bool full = false; !full;) {
    h.squeeze_block(outs);
    full = true;
    for (int j = 0; j < 4; ++j) {
      counts[j] = parse(*out[j], counts[j], bufs[j], Rate);
      full = full && counts[j] == n;
    }
  }
  h.wipe();
  crypto::wipe({&bufs[0][0], sizeof bufs});
}

}  // namespace

void sample_matrix_entry(Poly& out, std::span<const std::uint8_t, 32> rho, int row, int column) {
  Shake128 h;
  h.absorb(rho);
  // The column goes in before the row; the other order would give a different matrix for the same
  // rho.
  h.absorb_byte(static_cast<std::uint8_t>(column));
  h.absorb_byte(static_cast<std::uint8_t>(row));
  h.finish();
  std::uint8_t buf[Shake128::rate];
  int count = 0;
  while (count < n) {
    h.squeeze_blocks(buf, 1);
    count = parse_uniform(out, count, buf, sizeof buf);
  }
}

void sample_matrix_entries_x4(Poly* const out[4], std::span<const std::uint8_t, 32> rho, const int rows[4],
                              const int columns[4]) {
  std::uint8_t seeds[4][34];
  const std::uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  for (int j = 0; j < 4; ++j) {
    std::copy(rho.begin(), rho.end(), seeds[j]);
    seeds[j][32] = static_cast<std::uint8_t>(columns[j]);
    seeds[j][33] = static_cast<std::uint8_t>(rows[j]);
  }
  sample_four<Shake128::rate>(out, in, 34, parse_uniform);
}

void sample_bounded(Poly& out, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t r) {
  Shake256 h;
  h.absorb(rho_prime);
  h.absorb_byte(static_cast<std::uint8_t>(r));
  h.absorb_byte(static_cast<std::uint8_t>(r >> 8));
  h.finish();
  std::uint8_t buf[Shake256::rate];
  int count = 0;
  while (count < n) {
    h.squeeze_blocks(buf, 1);
    count = parse_bounded(out, count, buf, sizeof buf);
  }
  h.wipe();
  crypto::wipe(buf);
}

void sample_bounded_x4(Poly* const out[4], std::span<const std::uint8_t, 64> rho_prime, const std::uint16_t r[4]) {
  std::uint8_t seeds[4][66];
  const std::uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  for (int j = 0; j < 4; ++j) {
    std::copy(rho_prime.begin(), rho_prime.end(), seeds[j]);
    seeds[j][64] = static_cast<std::uint8_t>(r[j]);
    seeds[j][65] = static_cast<std::uint8_t>(r[j] >> 8);
  }
  sample_four<Shake256::rate>(out, in, 66, parse_bounded);
  crypto::wipe({&seeds[0][0], sizeof seeds});
}

void sample_mask(Poly& out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t index) {
  Shake256 h;
  h.absorb(rho_pp);
  h.absorb_byte(static_cast<std::uint8_t>(index));
  h.absorb_byte(static_cast<std::uint8_t>(index >> 8));
  h.finish();
  std::uint8_t buf[z_poly_bytes];
  h.squeeze(buf);
  parse_mask(out, buf);
  h.wipe();
  crypto::wipe(buf);
}

void sample_mask_x4(Poly* const out[4], std::span<const std::uint8_t, 64> rho_pp, const std::uint16_t index[4]) {
  std::uint8_t seeds[4][66];
  const std::uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  for (int j = 0; j < 4; ++j) {
    std::copy(rho_pp.begin(), rho_pp.end(), seeds[j]);
    seeds[j][64] = static_cast<std::uint8_t>(index[j]);
    seeds[j][65] = static_cast<std::uint8_t>(index[j] >> 8);
  }
  ShakeX4<Shake256::rate> h(in, 66);
  // 640 bytes are four blocks and a part of a fifth.
  constexpr std::size_t blocks = (z_poly_bytes + Shake256::rate - 1) / Shake256::rate;
  // Five blocks of 136 bytes give 680 per stream, laid end to end so that parse_mask reads one
  // run; the last 40 go unused.
  std::uint8_t bufs[4][blocks * Shake256::rate];
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* const outs[4] = {bufs[0] + b * Shake256::rate, bufs[1] + b * Shake256::rate,
                                   bufs[2] + b * Shake256::rate, bufs[3] + b * Shake256::rate};
    h.squeeze_block(outs);
  }
  for (int j = 0; j < 4; ++j) parse_mask(*out[j], bufs[j]);
  h.wipe();
  crypto::wipe({&bufs[0][0], sizeof bufs});
  crypto::wipe({&seeds[0][0], sizeof seeds});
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
  // With tau = 49, i runs from 207 to 255, and each round adds one nonzero coefficient.
  for (int i = n - tau; i < n; ++i) {
    std::uint8_t j = 0;
    // Bytes above i are drawn again, which makes j uniform over 0 to i.
    do {
      h.squeeze({&j, 1});
    } while (j > i);
    // Place i is still 0 here. The old value at j moves there, so an earlier sign is kept; when j
    // equals i the move changes nothing.
    out.c[i] = out.c[j];
    out.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace quorvel::crypto::mldsa
