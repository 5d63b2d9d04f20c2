#include "p2p/aes_gcm.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <sodium.h>

#include <cstring>

// Every function that runs these instructions carries its target here, so
// that no other code of the tree, inline functions of headers included, is
// built for them.
#define QV_AES_BASE __attribute__((target("aes,pclmul,ssse3")))
#define QV_AES_WIDE __attribute__((target("aes,pclmul,ssse3,avx,avx2,vaes,vpclmulqdq")))
// The helpers are always inlined, so that in the wide path they are built as
// its own 256-bit code: a call from there into 128-bit code built for the
// older encoding costs more than the work of a short packet.
#define QV_AES_HELPER __attribute__((target("aes,pclmul,ssse3"), always_inline)) inline
#define QV_AES_WIDE_HELPER __attribute__((target("aes,pclmul,ssse3,avx,avx2,vaes,vpclmulqdq"), always_inline)) inline

namespace quorvel::p2p {
namespace {

constexpr std::size_t group_blocks = 8;
constexpr std::size_t group_bytes = group_blocks * 16;
// The wide path's groups are twice as long: more blocks in flight through
// the AES rounds' latency, and half the reductions.
constexpr std::size_t max_powers = 16;

bool cpu_runs(AesPath path) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (path == AesPath::none || !__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool base = (c & bit_AES) && (c & bit_PCLMUL) && (c & bit_SSSE3);
  if (path == AesPath::baseline || !base) return base;
  // The 256-bit registers also need the system to save them.
  if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX2) && (c & bit_VAES) && (c & bit_VPCLMULQDQ);
}

QV_AES_HELPER __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
QV_AES_HELPER void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
QV_AES_HELPER __m128i reversed(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Up to 15 bytes, in moves of fixed sizes (a copy of variable length
// becomes a string instruction whose start costs more than the copy).
QV_AES_HELPER void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t len) {
  if (len & 8) std::memcpy(to, from, 8), to += 8, from += 8;
  if (len & 4) std::memcpy(to, from, 4), to += 4, from += 4;
  if (len & 2) std::memcpy(to, from, 2), to += 2, from += 2;
  if (len & 1) *to = *from;
}

// A partial block, its missing bytes zero.
QV_AES_HELPER __m128i load_partial(const std::uint8_t* from, std::size_t len) {
  alignas(16) std::uint8_t block[16] = {};
  copy_short(block, from, len);
  return load(block);
}

// AES-128 key expansion: each round key from the last and its rotated,
// substituted last word.
QV_AES_HELPER __m128i expand_step(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

QV_AES_BASE void expand_key(const std::uint8_t* key, AesRoundKeys& out) {
  __m128i rk[11];
  rk[0] = load(key);
  rk[1] = expand_step(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
  rk[2] = expand_step(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
  rk[3] = expand_step(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
  rk[4] = expand_step(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
  rk[5] = expand_step(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
  rk[6] = expand_step(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
  rk[7] = expand_step(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
  rk[8] = expand_step(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
  rk[9] = expand_step(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1b));
  rk[10] = expand_step(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
  for (int r = 0; r < 11; ++r) store(out.bytes + 16 * r, rk[r]);
  sodium_memzero(rk, sizeof rk);
}

// The round keys where they are stored (16-byte aligned): a copy of them
// per message cost more than a short message's work.
struct RoundKeys128 {
  const __m128i* k;
};

QV_AES_HELPER RoundKeys128 round_keys(const AesRoundKeys& keys) {
  return {reinterpret_cast<const __m128i*>(keys.bytes)};
}

QV_AES_HELPER __m128i encrypt_block(const RoundKeys128& rk, __m128i b) {
  b = _mm_xor_si128(b, rk.k[0]);
  for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, rk.k[r]);
  return _mm_aesenclast_si128(b, rk.k[10]);
}

// A GHASH product before reduction: low, middle (unshifted) and high halves.
struct Product {
  __m128i lo, mid, hi;
};

QV_AES_HELPER void multiply_add(Product& p, __m128i x, __m128i h) {
  p.lo = _mm_xor_si128(p.lo, _mm_clmulepi64_si128(x, h, 0x00));
  p.hi = _mm_xor_si128(p.hi, _mm_clmulepi64_si128(x, h, 0x11));
  p.mid = _mm_xor_si128(p.mid, _mm_xor_si128(_mm_clmulepi64_si128(x, h, 0x01), _mm_clmulepi64_si128(x, h, 0x10)));
}

// Reduces a 256-bit product of byte-reversed operands modulo the GCM
// polynomial: the product is shifted left one bit (the operands' bit order
// is reflected), then folded by x^128 = x^7 + x^2 + x + 1.
QV_AES_HELPER __m128i reduce(const Product& p) {
  __m128i t3 = _mm_xor_si128(p.lo, _mm_slli_si128(p.mid, 8));
  __m128i t6 = _mm_xor_si128(p.hi, _mm_srli_si128(p.mid, 8));
  __m128i t7 = _mm_srli_epi32(t3, 31);
  __m128i t8 = _mm_srli_epi32(t6, 31);
  t3 = _mm_slli_epi32(t3, 1);
  t6 = _mm_slli_epi32(t6, 1);
  __m128i t9 = _mm_srli_si128(t7, 12);
  t8 = _mm_slli_si128(t8, 4);
  t7 = _mm_slli_si128(t7, 4);
  t3 = _mm_or_si128(t3, t7);
  t6 = _mm_or_si128(t6, t8);
  t6 = _mm_or_si128(t6, t9);
  t7 = _mm_slli_epi32(t3, 31);
  t8 = _mm_slli_epi32(t3, 30);
  t9 = _mm_slli_epi32(t3, 25);
  t7 = _mm_xor_si128(t7, t8);
  t7 = _mm_xor_si128(t7, t9);
  t8 = _mm_srli_si128(t7, 4);
  t7 = _mm_slli_si128(t7, 12);
  t3 = _mm_xor_si128(t3, t7);
  __m128i t2 = _mm_srli_epi32(t3, 1);
  __m128i t4 = _mm_srli_epi32(t3, 2);
  __m128i t5 = _mm_srli_epi32(t3, 7);
  t2 = _mm_xor_si128(t2, t4);
  t2 = _mm_xor_si128(t2, t5);
  t2 = _mm_xor_si128(t2, t8);
  t3 = _mm_xor_si128(t3, t2);
  return _mm_xor_si128(t6, t3);
}

QV_AES_HELPER __m128i power(const std::uint8_t* powers, std::size_t n) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(powers + 16 * (max_powers - n)));
}

// Folds up to eight byte-reversed blocks into the running hash x with one
// reduction: block i of n is multiplied by H^(n - i).
QV_AES_HELPER __m128i ghash_group(__m128i x, const __m128i* blocks, std::size_t n, const std::uint8_t* powers) {
  Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (std::size_t i = 0; i < n; ++i)
    multiply_add(p, i == 0 ? _mm_xor_si128(x, blocks[0]) : blocks[i], power(powers, n - i));
  return reduce(p);
}

// Hashes bytes as whole blocks, the last one padded with zeros. Whole blocks
// are read where they lie; only a last partial one is copied.
QV_AES_HELPER __m128i ghash_bytes(__m128i x, const std::uint8_t* data, std::size_t len, const std::uint8_t* powers) {
  while (len > 0) {
    __m128i blocks[group_blocks];
    std::size_t n = 0;
    for (; n < group_blocks && len >= 16; ++n, data += 16, len -= 16) blocks[n] = reversed(load(data));
    if (n < group_blocks && len > 0) {
      blocks[n++] = reversed(load_partial(data, len));
      len = 0;
    }
    x = ghash_group(x, blocks, n, powers);
  }
  return x;
}

QV_AES_HELPER void make_powers(const RoundKeys128& rk, std::uint8_t* powers) {
  const __m128i h = reversed(encrypt_block(rk, _mm_setzero_si128()));
  __m128i p = h;
  for (std::size_t n = 1; n <= max_powers; ++n) {
    _mm_store_si128(reinterpret_cast<__m128i*>(powers + 16 * (max_powers - n)), p);
    Product prod{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    multiply_add(prod, p, h);
    p = reduce(prod);
  }
}

// The state of one message between its parts: the byte-reversed counter
// block (its 32-bit counter in the lowest lane) and the running hash.
struct Message {
  __m128i counter;
  __m128i hash;
};

QV_AES_HELPER Message start(const RoundKeys128& rk, const std::uint8_t* nonce, const std::uint8_t* aad,
                            std::size_t aad_len, const std::uint8_t* powers, __m128i& tag_mask) {
  alignas(16) std::uint8_t j0[16] = {};
  std::memcpy(j0, nonce, 12);
  j0[15] = 1;
  tag_mask = encrypt_block(rk, load(j0));
  return {reversed(load(j0)), ghash_bytes(_mm_setzero_si128(), aad, aad_len, powers)};
}

// Eight counter blocks through AES, xored with in, written to out and
// hashed (the input when opening, the output when sealing).
QV_AES_HELPER void base_group(const RoundKeys128& rk, const std::uint8_t* powers, Message& m, const std::uint8_t* in,
                              std::uint8_t* out, bool opening) {
  __m128i b[group_blocks], d[group_blocks];
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  for (std::size_t i = 0; i < group_blocks; ++i) {
    m.counter = _mm_add_epi32(m.counter, one);
    b[i] = _mm_xor_si128(reversed(m.counter), rk.k[0]);
  }
  for (int r = 1; r < 10; ++r)
    for (std::size_t i = 0; i < group_blocks; ++i) b[i] = _mm_aesenc_si128(b[i], rk.k[r]);
  for (std::size_t i = 0; i < group_blocks; ++i) {
    d[i] = load(in + 16 * i);
    b[i] = _mm_xor_si128(_mm_aesenclast_si128(b[i], rk.k[10]), d[i]);
    store(out + 16 * i, b[i]);
    d[i] = reversed(opening ? d[i] : b[i]);
  }
  m.hash = ghash_group(m.hash, d, group_blocks, powers);
}

// The last part of a message, shorter than a group, then the length block,
// hashed as one group; returns the tag. A partial last block is hashed with
// zeros after its bytes, as the mode defines.
QV_AES_HELPER __m128i last_part(const RoundKeys128& rk, const std::uint8_t* powers, Message& m, const std::uint8_t* in,
                                std::uint8_t* out, std::size_t len, bool opening, std::size_t aad_len,
                                std::size_t text_len, __m128i tag_mask) {
  if (len >= group_bytes) len = 0;  // never: the callers' groups take the rest
  const std::size_t full = len / 16, rest = len % 16, n = full + (rest ? 1 : 0);
  __m128i d[group_blocks + 1], b[group_blocks];
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  for (std::size_t i = 0; i < n; ++i) {
    m.counter = _mm_add_epi32(m.counter, one);
    b[i] = encrypt_block(rk, reversed(m.counter));
  }
  for (std::size_t i = 0; i < full; ++i) {
    d[i] = load(in + 16 * i);
    const __m128i c = _mm_xor_si128(b[i], d[i]);
    store(out + 16 * i, c);
    d[i] = reversed(opening ? d[i] : c);
  }
  if (rest) {
    static constexpr std::uint8_t ones_then_zeros[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const __m128i t = load_partial(in + 16 * full, rest);
    const __m128i c = _mm_and_si128(_mm_xor_si128(b[full], t), load(ones_then_zeros + 16 - rest));
    alignas(16) std::uint8_t block[16];
    store(block, c);
    copy_short(out + 16 * full, block, rest);
    d[full] = reversed(opening ? t : c);
  }
  // The length block (bit lengths of the data and of the text, big-endian),
  // byte-reversed.
  d[n] = _mm_set_epi64x(static_cast<long long>(aad_len * 8), static_cast<long long>(text_len * 8));
  const __m128i x = ghash_group(m.hash, d, n + 1, powers);
  return _mm_xor_si128(reversed(x), tag_mask);
}

QV_AES_HELPER bool same_tag(__m128i a, const std::uint8_t* b) {
  // One comparison of all 16 bytes: no early exit on the first difference.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(a, load(b))) == 0xffff;
}

QV_AES_BASE void base_seal(const AesRoundKeys& keys, const std::uint8_t* powers, std::uint8_t* out,
                           const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad,
                           std::size_t aad_len) {
  const RoundKeys128 rk = round_keys(keys);
  __m128i tag_mask;
  Message m = start(rk, nonce, aad, aad_len, powers, tag_mask);
  std::size_t at = 0;
  for (; len - at >= group_bytes; at += group_bytes) base_group(rk, powers, m, in + at, out + at, false);
  store(out + len, last_part(rk, powers, m, in + at, out + at, len - at, false, aad_len, len, tag_mask));
}

QV_AES_BASE bool base_open(const AesRoundKeys& keys, const std::uint8_t* powers, std::uint8_t* out,
                           const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad,
                           std::size_t aad_len) {
  const RoundKeys128 rk = round_keys(keys);
  const __m128i given = load(in + len);
  __m128i tag_mask;
  Message m = start(rk, nonce, aad, aad_len, powers, tag_mask);
  std::size_t at = 0;
  for (; len - at >= group_bytes; at += group_bytes) base_group(rk, powers, m, in + at, out + at, true);
  alignas(16) std::uint8_t tag[16];
  store(tag, given);
  return same_tag(last_part(rk, powers, m, in + at, out + at, len - at, true, aad_len, len, tag_mask), tag);
}

// The wide path: the same groups of eight as four 256-bit registers of two
// blocks each; the rest of a message goes through the 128-bit code.
struct RoundKeys256 {
  __m256i k[11];
};

QV_AES_WIDE_HELPER __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QV_AES_WIDE_HELPER void store256(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
QV_AES_WIDE_HELPER __m256i reversed256(__m256i v) {
  const __m256i order = _mm256_broadcastsi128_si256(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm256_shuffle_epi8(v, order);
}
QV_AES_WIDE_HELPER __m128i fold_lanes(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Groups of 2 * regs blocks: block i of a group is multiplied by
// H^(2 * regs - i).
template <int regs>
QV_AES_WIDE void wide_groups(const RoundKeys128& rk128, const std::uint8_t* powers, Message& m, const std::uint8_t* in,
                             std::uint8_t* out, std::size_t groups, bool opening) {
  constexpr std::size_t bytes = 32 * regs;
  powers += 16 * (max_powers - 2 * regs);
  RoundKeys256 rk;
  for (int r = 0; r < 11; ++r) rk.k[r] = _mm256_broadcastsi128_si256(rk128.k[r]);
  __m256i h[regs];
  __m256i hk[regs];
  for (int j = 0; j < regs; ++j) {
    h[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(powers + 32 * j));
    hk[j] = _mm256_xor_si256(h[j], _mm256_shuffle_epi32(h[j], 0x4e));
  }
  // Lane 0 holds counter + 1, lane 1 counter + 2; each step adds 2 to both.
  __m256i counter = _mm256_add_epi32(_mm256_broadcastsi128_si256(m.counter), _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 1));
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  __m128i x = m.hash;
  for (std::size_t g = 0; g < groups; ++g, in += bytes, out += bytes) {
    __m256i b[regs], d[regs];
    for (int j = 0; j < regs; ++j) {
      b[j] = _mm256_xor_si256(reversed256(counter), rk.k[0]);
      counter = _mm256_add_epi32(counter, two);
    }
    for (int r = 1; r < 10; ++r)
      for (int j = 0; j < regs; ++j) b[j] = _mm256_aesenc_epi128(b[j], rk.k[r]);
    for (int j = 0; j < regs; ++j) {
      d[j] = load256(in + 32 * j);
      b[j] = _mm256_xor_si256(_mm256_aesenclast_epi128(b[j], rk.k[10]), d[j]);
      store256(out + 32 * j, b[j]);
      d[j] = reversed256(opening ? d[j] : b[j]);
    }
    d[0] = _mm256_xor_si256(d[0], _mm256_inserti128_si256(_mm256_setzero_si256(), x, 0));
    // Karatsuba: the middle product is (a.lo + a.hi)(b.lo + b.hi) - lo - hi,
    // with b.lo + b.hi of each power made once.
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
    for (int j = 0; j < regs; ++j) {
      lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(d[j], h[j], 0x00));
      hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(d[j], h[j], 0x11));
      const __m256i folded = _mm256_xor_si256(d[j], _mm256_shuffle_epi32(d[j], 0x4e));
      mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(folded, hk[j], 0x00));
    }
    const __m128i lo128 = fold_lanes(lo), hi128 = fold_lanes(hi);
    x = reduce({lo128, _mm_xor_si128(fold_lanes(mid), _mm_xor_si128(lo128, hi128)), hi128});
  }
  m.hash = x;
  m.counter = _mm_add_epi32(m.counter, _mm_set_epi32(0, 0, 0, static_cast<int>(groups * 2 * regs)));
}

// The wide groups of a message: of sixteen blocks, then one of eight where
// that much is left; returns the bytes they took.
QV_AES_WIDE_HELPER std::size_t wide_body(const RoundKeys128& rk, const std::uint8_t* powers, Message& m,
                                         const std::uint8_t* in, std::uint8_t* out, std::size_t len, bool opening) {
  const std::size_t long_groups = len / (2 * group_bytes);
  wide_groups<8>(rk, powers, m, in, out, long_groups, opening);
  std::size_t at = long_groups * 2 * group_bytes;
  if (len - at >= group_bytes) {
    wide_groups<4>(rk, powers, m, in + at, out + at, 1, opening);
    at += group_bytes;
  }
  return at;
}

QV_AES_WIDE void wide_seal(const AesRoundKeys& keys, const std::uint8_t* powers, std::uint8_t* out,
                           const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad,
                           std::size_t aad_len) {
  const RoundKeys128 rk = round_keys(keys);
  __m128i tag_mask;
  Message m = start(rk, nonce, aad, aad_len, powers, tag_mask);
  const std::size_t at = wide_body(rk, powers, m, in, out, len, false);
  store(out + len, last_part(rk, powers, m, in + at, out + at, len - at, false, aad_len, len, tag_mask));
}

QV_AES_WIDE bool wide_open(const AesRoundKeys& keys, const std::uint8_t* powers, std::uint8_t* out,
                           const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad,
                           std::size_t aad_len) {
  const RoundKeys128 rk = round_keys(keys);
  alignas(16) std::uint8_t tag[16];
  store(tag, load(in + len));
  __m128i tag_mask;
  Message m = start(rk, nonce, aad, aad_len, powers, tag_mask);
  const std::size_t at = wide_body(rk, powers, m, in, out, len, true);
  return same_tag(last_part(rk, powers, m, in + at, out + at, len - at, true, aad_len, len, tag_mask), tag);
}

QV_AES_BASE void base_powers(const AesRoundKeys& keys, std::uint8_t* powers) { make_powers(round_keys(keys), powers); }

QV_AES_BASE void base_encrypt_block(const AesRoundKeys& keys, std::uint8_t* out, const std::uint8_t* in) {
  store(out, encrypt_block(round_keys(keys), load(in)));
}

}  // namespace

AesPath aes_best_path() {
  static const AesPath best = cpu_runs(AesPath::wide)       ? AesPath::wide
                              : cpu_runs(AesPath::baseline) ? AesPath::baseline
                                                            : AesPath::none;
  return best;
}

bool aes_path_available(AesPath path) {
  const AesPath best = aes_best_path();
  return path != AesPath::none && best != AesPath::none && (path == AesPath::baseline || best == AesPath::wide);
}

AesGcm128::AesGcm128(std::span<const std::uint8_t, key_bytes> key, AesPath path) : path_(path) {
  expand_key(key.data(), keys_);
  base_powers(keys_, powers_);
}

AesGcm128::~AesGcm128() {
  sodium_memzero(&keys_, sizeof keys_);
  sodium_memzero(powers_, sizeof powers_);
}

void AesGcm128::seal(std::uint8_t* out, const std::uint8_t* plaintext, std::size_t len, const std::uint8_t* nonce,
                     const std::uint8_t* aad, std::size_t aad_len) const {
  if (path_ == AesPath::wide)
    wide_seal(keys_, powers_, out, plaintext, len, nonce, aad, aad_len);
  else
    base_seal(keys_, powers_, out, plaintext, len, nonce, aad, aad_len);
}

bool AesGcm128::open(std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t len, const std::uint8_t* nonce,
                     const std::uint8_t* aad, std::size_t aad_len) const {
  if (len < tag_bytes) return false;
  const std::size_t text = len - tag_bytes;
  const bool ok = path_ == AesPath::wide ? wide_open(keys_, powers_, out, ciphertext, text, nonce, aad, aad_len)
                                         : base_open(keys_, powers_, out, ciphertext, text, nonce, aad, aad_len);
  // A forged packet's plaintext is never left for anyone to read.
  if (!ok && text > 0) std::memset(out, 0, text);
  return ok;
}

Aes128Block::Aes128Block(std::span<const std::uint8_t, 16> key, AesPath) { expand_key(key.data(), keys_); }

Aes128Block::~Aes128Block() { sodium_memzero(&keys_, sizeof keys_); }

void Aes128Block::encrypt(std::uint8_t out[16], const std::uint8_t in[16]) const { base_encrypt_block(keys_, out, in); }

}  // namespace quorvel::p2p
