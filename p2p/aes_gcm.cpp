#include "p2p/aes_gcm.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <sodium.h>

#include <array>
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

// GhashPowers: entry k of `powers` holds H^(16 - k) for k = 0..15, so that
// block i of a run of n blocks takes entry 16 - n + i: the first group of a
// pair entries 0 to 7, the second (or a single group) 8 to 15. A register's
// lane past the end of a run holds a zero block. `folded` is laid out alike.
constexpr std::size_t top_power = 16;
static_assert(sizeof(GhashPowers::powers) == 16 * top_power);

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
QV_AES_HELPER __m128i swapped_halves(__m128i v) { return _mm_shuffle_epi32(v, 0x4e); }

// Up to 15 bytes, in moves of fixed sizes (a copy of variable length
// becomes a string instruction whose start costs more than the copy).
QV_AES_HELPER void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t len) {
  if (len & 8) std::memcpy(to, from, 8), to += 8, from += 8;
  if (len & 4) std::memcpy(to, from, 4), to += 4, from += 4;
  if (len & 2) std::memcpy(to, from, 2), to += 2, from += 2;
  if (len & 1) *to = *from;
}

// Up to a group less a byte, the same way.
QV_AES_HELPER void copy_part(std::uint8_t* to, const std::uint8_t* from, std::size_t len) {
  if (len & 64) std::memcpy(to, from, 64), to += 64, from += 64;
  if (len & 32) std::memcpy(to, from, 32), to += 32, from += 32;
  if (len & 16) std::memcpy(to, from, 16), to += 16, from += 16;
  copy_short(to, from, len & 15);
}

// A partial block, its missing bytes zero.
QV_AES_HELPER __m128i load_partial(const std::uint8_t* from, std::size_t len) {
  alignas(16) std::uint8_t block[16] = {};
  copy_short(block, from, len);
  return load(block);
}

// Byte i of a part of n bytes is kept by the mask read at 128 - n + i.
constexpr auto part_masks = [] {
  std::array<std::uint8_t, 2 * group_bytes> m{};
  for (std::size_t i = 0; i < group_bytes; ++i) m[i] = 0xff;
  return m;
}();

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
  for (int r = 0; r < 11; ++r) {
    store(out.bytes + 32 * r, rk[r]);
    store(out.bytes + 32 * r + 16, rk[r]);
  }
  sodium_memzero(rk, sizeof rk);
}

// The round keys where they are stored (aligned): a copy of them per
// message cost more than a short message's work.
struct RoundKeys128 {
  const std::uint8_t* bytes;
};

QV_AES_HELPER RoundKeys128 round_keys(const AesRoundKeys& keys) { return {keys.bytes}; }

QV_AES_HELPER __m128i round_key(const RoundKeys128& rk, int r) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(rk.bytes + 32 * r));
}

QV_AES_HELPER __m128i encrypt_block(const RoundKeys128& rk, __m128i b) {
  b = _mm_xor_si128(b, round_key(rk, 0));
  for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, round_key(rk, r));
  return _mm_aesenclast_si128(b, round_key(rk, 10));
}

// GHASH's field elements are byte-reversed blocks: bit 127 of the register
// is the coefficient of x^0, bit 0 that of x^127. The carry-less product of
// two such 128-bit values is 256 bits, summed here as low and high halves
// and Karatsuba's middle (a.lo + a.hi)(b.lo + b.hi), from which the low and
// high halves are still to be taken. Reading the register's bit k as y^k,
// the reduction divides the product by y^128 modulo the reflected
// polynomial G'(y) = y^128 + y^127 + y^126 + y^121 + 1 (two folds of 64
// bits, Montgomery's way: G' is 1 modulo y^64, so adding the low 64 bits
// times G' clears them). Back in x, that is the product times x; so H is
// kept times x^-1 (`prepared`), and every product with a power comes out
// exact.
struct Product {
  __m128i lo, mid, hi;
};

QV_AES_HELPER __m128i power(const GhashPowers& g, std::size_t entry) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(g.powers + 16 * entry));
}
QV_AES_HELPER __m128i folded_power(const GhashPowers& g, std::size_t entry) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(g.folded + 16 * entry));
}

// Adds the product of a and h (hk: the xor of h's halves in both).
QV_AES_HELPER void multiply_add(Product& p, __m128i a, __m128i h, __m128i hk) {
  p.lo = _mm_xor_si128(p.lo, _mm_clmulepi64_si128(a, h, 0x00));
  p.hi = _mm_xor_si128(p.hi, _mm_clmulepi64_si128(a, h, 0x11));
  p.mid = _mm_xor_si128(p.mid, _mm_clmulepi64_si128(_mm_xor_si128(a, swapped_halves(a)), hk, 0x00));
}

QV_AES_HELPER __m128i reduce(const Product& p) {
  // The top 64 bits of the register: y^63 + y^62 + y^57, G' less y^128 and 1, divided by y^64.
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ull), 0);
  __m128i mid = _mm_xor_si128(p.mid, _mm_xor_si128(p.lo, p.hi));
  mid = _mm_xor_si128(mid, _mm_xor_si128(swapped_halves(p.lo), _mm_clmulepi64_si128(p.lo, poly, 0x10)));
  return _mm_xor_si128(p.hi, _mm_xor_si128(swapped_halves(mid), _mm_clmulepi64_si128(mid, poly, 0x10)));
}

// H times x^-1: the register shifted up a bit, and where x^0 falls out of
// it, x^-1 = x^127 + x^6 + x + 1 put in.
QV_AES_HELPER __m128i prepared(__m128i h) {
  const __m128i up = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(_mm_srli_epi64(h, 63), 8));
  const __m128i top = _mm_shuffle_epi32(_mm_srai_epi32(h, 31), 0xff);
  return _mm_xor_si128(up, _mm_and_si128(top, _mm_set_epi64x(static_cast<long long>(0xc200000000000000ull), 1)));
}

QV_AES_HELPER void make_powers(const RoundKeys128& rk, GhashPowers& g) {
  const __m128i h = prepared(reversed(encrypt_block(rk, _mm_setzero_si128())));
  const __m128i hk = _mm_xor_si128(h, swapped_halves(h));
  __m128i p = h;
  for (std::size_t n = 1; n <= top_power; ++n) {
    const std::size_t entry = top_power - n;
    _mm_store_si128(reinterpret_cast<__m128i*>(g.powers + 16 * entry), p);
    _mm_store_si128(reinterpret_cast<__m128i*>(g.folded + 16 * entry), _mm_xor_si128(p, swapped_halves(p)));
    Product prod{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    multiply_add(prod, p, h, hk);
    p = reduce(prod);
  }
}

// Folds up to eight byte-reversed blocks into the running hash x with one
// reduction.
QV_AES_HELPER __m128i ghash_group(__m128i x, const __m128i* blocks, std::size_t n, const GhashPowers& g) {
  Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t entry = top_power - n + i;
    multiply_add(p, i == 0 ? _mm_xor_si128(x, blocks[0]) : blocks[i], power(g, entry), folded_power(g, entry));
  }
  return reduce(p);
}

// Hashes bytes as whole blocks, the last one padded with zeros. Whole blocks
// are read where they lie; only a last partial one is copied.
QV_AES_HELPER __m128i ghash_bytes(__m128i x, const std::uint8_t* data, std::size_t len, const GhashPowers& g) {
  while (len > 0) {
    __m128i blocks[group_blocks];
    std::size_t n = 0;
    for (; n < group_blocks && len >= 16; ++n, data += 16, len -= 16) blocks[n] = reversed(load(data));
    if (n < group_blocks && len > 0) {
      blocks[n++] = reversed(load_partial(data, len));
      len = 0;
    }
    x = ghash_group(x, blocks, n, g);
  }
  return x;
}

// The start of a message: the byte-reversed first counter block J0 (its
// 32-bit counter in the lowest lane), the tag's mask (J0 through AES) and
// the hash of the associated data.
struct Message {
  __m128i counter;
  __m128i hash;
  __m128i tag_mask;
};

QV_AES_HELPER Message start(const RoundKeys128& rk, const std::uint8_t* nonce, const std::uint8_t* aad,
                            std::size_t aad_len, const GhashPowers& g) {
  alignas(16) std::uint8_t j0[16] = {};
  std::memcpy(j0, nonce, 12);
  j0[15] = 1;
  return {reversed(load(j0)), ghash_bytes(_mm_setzero_si128(), aad, aad_len, g), encrypt_block(rk, load(j0))};
}

// The length block (bit lengths of the data and of the text, big-endian),
// byte-reversed.
QV_AES_HELPER __m128i length_block(std::size_t aad_len, std::size_t text_len) {
  return _mm_set_epi64x(static_cast<long long>(aad_len * 8), static_cast<long long>(text_len * 8));
}

QV_AES_HELPER bool same_tag(__m128i a, const std::uint8_t* b) {
  // One comparison of all 16 bytes: no early exit on the first difference.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(a, load(b))) == 0xffff;
}

// The baseline path: groups of eight blocks, one a register.

// The next eight counter blocks through AES.
QV_AES_HELPER void base_keystream(const RoundKeys128& rk, __m128i& counter, __m128i ks[group_blocks]) {
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  for (std::size_t i = 0; i < group_blocks; ++i) {
    counter = _mm_add_epi32(counter, one);
    ks[i] = _mm_xor_si128(reversed(counter), round_key(rk, 0));
  }
  for (int r = 1; r < 10; ++r)
    for (std::size_t i = 0; i < group_blocks; ++i) ks[i] = _mm_aesenc_si128(ks[i], round_key(rk, r));
  for (std::size_t i = 0; i < group_blocks; ++i) ks[i] = _mm_aesenclast_si128(ks[i], round_key(rk, 10));
}

QV_AES_HELPER Product sum(const Product& a, const Product& b) {
  return {_mm_xor_si128(a.lo, b.lo), _mm_xor_si128(a.mid, b.mid), _mm_xor_si128(a.hi, b.hi)};
}

// One group: xored with the keystream, written, and multiplied (the input
// when opening, the output when sealing) by the powers from `entry`, the
// first block with x added; returns the products unreduced.
QV_AES_HELPER Product base_group(const RoundKeys128& rk, const GhashPowers& g, __m128i& counter, __m128i x,
                                 std::size_t entry, const std::uint8_t* in, std::uint8_t* out, bool opening) {
  __m128i ks[group_blocks];
  base_keystream(rk, counter, ks);
  Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (std::size_t i = 0; i < group_blocks; ++i) {
    const __m128i d = load(in + 16 * i);
    const __m128i c = _mm_xor_si128(ks[i], d);
    store(out + 16 * i, c);
    __m128i h = reversed(opening ? d : c);
    if (i == 0) h = _mm_xor_si128(h, x);
    multiply_add(p, h, power(g, entry + i), folded_power(g, entry + i));
  }
  return p;
}

// The groups of a message, two to a reduction; returns the bytes they took.
QV_AES_HELPER std::size_t base_body(const RoundKeys128& rk, const GhashPowers& g, Message& m, const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t len, bool opening) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t at = 0;
  for (; len - at >= 2 * group_bytes; at += 2 * group_bytes) {
    const Product a = base_group(rk, g, m.counter, m.hash, 0, in + at, out + at, opening);
    const Product b =
        base_group(rk, g, m.counter, zero, group_blocks, in + at + group_bytes, out + at + group_bytes, opening);
    m.hash = reduce(sum(a, b));
  }
  if (len - at >= group_bytes) {
    m.hash = reduce(base_group(rk, g, m.counter, m.hash, group_blocks, in + at, out + at, opening));
    at += group_bytes;
  }
  return at;
}

// The rest of a message after its groups (fewer than a group's bytes, none
// included) and the length block, hashed with one reduction; returns the
// tag. The rest is copied once into a block-padded buffer and the result
// once out of it; a partial last block is hashed with zeros after its bytes,
// as the mode defines.
QV_AES_HELPER __m128i base_rest(const RoundKeys128& rk, const GhashPowers& g, Message& m, const std::uint8_t* in,
                                std::uint8_t* out, std::size_t len, bool opening, __m128i lengths) {
  alignas(16) std::uint8_t text[group_bytes] = {};
  copy_part(text, in, len);
  __m128i ks[group_blocks];
  base_keystream(rk, m.counter, ks);
  // Block i of the n + 1 blocks (the rest's n and the length block) is
  // multiplied by H^(n + 1 - i); blocks past the rest are zero.
  const std::size_t n = (len + 15) / 16, first = top_power - (n + 1);
  Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (std::size_t i = 0; i < n; ++i) {
    const __m128i t = load(text + 16 * i);
    const __m128i r = _mm_and_si128(_mm_xor_si128(t, ks[i]), load(part_masks.data() + group_bytes - len + 16 * i));
    store(text + 16 * i, r);
    __m128i h = reversed(opening ? t : r);
    if (i == 0) h = _mm_xor_si128(h, m.hash);
    multiply_add(p, h, power(g, first + i), folded_power(g, first + i));
  }
  copy_part(out, text, len);
  multiply_add(p, n == 0 ? _mm_xor_si128(lengths, m.hash) : lengths, power(g, top_power - 1),
               folded_power(g, top_power - 1));
  return _mm_xor_si128(reversed(reduce(p)), m.tag_mask);
}

QV_AES_BASE void base_seal(const AesRoundKeys& keys, const GhashPowers& g, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len) {
  const RoundKeys128 rk = round_keys(keys);
  Message m = start(rk, nonce, aad, aad_len, g);
  const std::size_t at = base_body(rk, g, m, in, out, len, false);
  store(out + len, base_rest(rk, g, m, in + at, out + at, len - at, false, length_block(aad_len, len)));
}

QV_AES_BASE bool base_open(const AesRoundKeys& keys, const GhashPowers& g, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len) {
  const RoundKeys128 rk = round_keys(keys);
  alignas(16) std::uint8_t tag[16];
  store(tag, load(in + len));
  Message m = start(rk, nonce, aad, aad_len, g);
  const std::size_t at = base_body(rk, g, m, in, out, len, true);
  return same_tag(base_rest(rk, g, m, in + at, out + at, len - at, true, length_block(aad_len, len)), tag);
}

// The wide path: two blocks a 256-bit register, lane 0 the first of the
// two; units of sixteen blocks, then a group of eight where there is one,
// then the rest.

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
QV_AES_WIDE_HELPER __m256i round_key256(const AesRoundKeys& keys, int r) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(keys.bytes + 32 * r));
}

// A product's halves and middle lane by lane; the lanes are summed before
// the reduction.
struct Product256 {
  __m256i lo, mid, hi;
};

// Adds the products of the two blocks of a with the two powers from `entry`.
QV_AES_WIDE_HELPER void multiply_add256(Product256& p, __m256i a, const GhashPowers& g, std::size_t entry) {
  const __m256i h = load256(g.powers + 16 * entry), hk = load256(g.folded + 16 * entry);
  p.lo = _mm256_xor_si256(p.lo, _mm256_clmulepi64_epi128(a, h, 0x00));
  p.hi = _mm256_xor_si256(p.hi, _mm256_clmulepi64_epi128(a, h, 0x11));
  const __m256i fa = _mm256_xor_si256(a, _mm256_shuffle_epi32(a, 0x4e));
  p.mid = _mm256_xor_si256(p.mid, _mm256_clmulepi64_epi128(fa, hk, 0x00));
}

QV_AES_WIDE_HELPER Product lanes_summed(const Product256& p) {
  return {fold_lanes(p.lo), fold_lanes(p.mid), fold_lanes(p.hi)};
}

constexpr std::size_t unit_bytes = 2 * group_bytes;

// The next `regs` registers of counter blocks (2 * regs) through AES into
// ks; with `hashing`, the sixteen blocks at `hashed` (x added to the first)
// are hashed into x meanwhile, so that the AES rounds and the
// multiplications share the processor's units. Eight registers of AES state
// keep enough blocks in flight through the rounds' latency; with three of
// sums and a few passing ones they fill the sixteen there are, so round keys
// and powers are read from memory. The block that carries x is multiplied
// last, as x is the latest to be ready.
template <int regs, bool hashing>
QV_AES_WIDE_HELPER void wide_step(const AesRoundKeys& keys, const GhashPowers& g, __m256i& counter, __m128i& x,
                                  const std::uint8_t* hashed, __m256i ks[8]) {
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  for (int j = 0; j < regs; ++j) {
    ks[j] = _mm256_xor_si256(reversed256(counter), round_key256(keys, 0));
    counter = _mm256_add_epi32(counter, two);
  }
  Product256 p{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) {
    const __m256i k = round_key256(keys, r);
    for (int j = 0; j < regs; ++j) ks[j] = _mm256_aesenc_epi128(ks[j], k);
    if (hashing && r <= 8) {
      const int j = r % 8;
      __m256i a = reversed256(load256(hashed + 32 * j));
      if (j == 0) a = _mm256_xor_si256(a, _mm256_zextsi128_si256(x));
      multiply_add256(p, a, g, 2 * j);
    }
    if (hashing && r == 9) x = reduce(lanes_summed(p));
  }
  const __m256i last = round_key256(keys, 10);
  for (int j = 0; j < regs; ++j) ks[j] = _mm256_aesenclast_epi128(ks[j], last);
}

// Eight blocks at `hashed` into x, with one reduction.
QV_AES_WIDE_HELPER __m128i wide_hash_group(const GhashPowers& g, __m128i x, const std::uint8_t* hashed) {
  Product256 p{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int j = 0; j < 4; ++j) {
    __m256i a = reversed256(load256(hashed + 32 * j));
    if (j == 0) a = _mm256_xor_si256(a, _mm256_zextsi128_si256(x));
    multiply_add256(p, a, g, group_blocks + 2 * j);
  }
  return reduce(lanes_summed(p));
}

QV_AES_WIDE_HELPER void wide_xor_store(std::uint8_t* out, const std::uint8_t* in, const __m256i* ks, int regs) {
  for (int j = 0; j < regs; ++j) store256(out + 32 * j, _mm256_xor_si256(ks[j], load256(in + 32 * j)));
}

// As base_rest, with the keystream of the rest made by the caller.
QV_AES_WIDE_HELPER __m128i wide_rest(const GhashPowers& g, __m128i x, const __m256i* ks, const std::uint8_t* in,
                                     std::uint8_t* out, std::size_t len, bool opening, __m128i lengths,
                                     __m128i tag_mask) {
  alignas(32) std::uint8_t text[group_bytes] = {};
  copy_part(text, in, len);
  const std::size_t n = (len + 15) / 16, first = top_power - (n + 1);
  Product256 p{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (std::size_t j = 0; j < 4; ++j) {
    if (2 * j >= n) break;
    const __m256i t = load256(text + 32 * j);
    const __m256i mask = load256(part_masks.data() + group_bytes - len + 32 * j);
    const __m256i r = _mm256_and_si256(_mm256_xor_si256(t, ks[j]), mask);
    store256(text + 32 * j, r);
    __m256i h = reversed256(opening ? t : r);
    if (j == 0) h = _mm256_xor_si256(h, _mm256_zextsi128_si256(x));
    multiply_add256(p, h, g, first + 2 * j);
  }
  copy_part(out, text, len);
  Product q = lanes_summed(p);
  multiply_add(q, n == 0 ? _mm_xor_si128(lengths, x) : lengths, power(g, top_power - 1),
               folded_power(g, top_power - 1));
  return _mm_xor_si128(reversed(reduce(q)), tag_mask);
}

// Lane 0 the counter block after `counter`, lane 1 the one after that.
QV_AES_WIDE_HELPER __m256i wide_counter(__m128i counter) {
  return _mm256_add_epi32(_mm256_broadcastsi128_si256(counter), _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 1));
}

// The rest of a message after its units of sixteen blocks, with their
// keystream in ks: a group of eight where there is one, then less.
QV_AES_WIDE_HELPER __m128i wide_last(const GhashPowers& g, __m128i x, __m256i ks[8], const std::uint8_t* in,
                                     std::uint8_t* out, std::size_t len, bool opening, __m128i lengths,
                                     __m128i tag_mask) {
  if (len < group_bytes) return wide_rest(g, x, ks, in, out, len, opening, lengths, tag_mask);
  if (opening) x = wide_hash_group(g, x, in);
  wide_xor_store(out, in, ks, 4);
  if (!opening) x = wide_hash_group(g, x, out);
  return wide_rest(g, x, ks + 4, in + group_bytes, out + group_bytes, len - group_bytes, opening, lengths, tag_mask);
}

// Each unit's AES runs beside the hash of the unit before it; the last
// one's beside the keystream of the rest.
QV_AES_WIDE void wide_seal(const AesRoundKeys& keys, const GhashPowers& g, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len) {
  const Message m = start(round_keys(keys), nonce, aad, aad_len, g);
  const std::size_t units = len / unit_bytes, rest = len % unit_bytes;
  __m256i counter = wide_counter(m.counter);
  __m128i x = m.hash;
  __m256i ks[8];
  if (units > 0 || rest >= group_bytes)
    wide_step<8, false>(keys, g, counter, x, nullptr, ks);
  else
    wide_step<4, false>(keys, g, counter, x, nullptr, ks);
  std::size_t at = 0;
  for (std::size_t u = 0; u < units; ++u, at += unit_bytes) {
    wide_xor_store(out + at, in + at, ks, 8);
    if (u + 1 < units || rest >= group_bytes)
      wide_step<8, true>(keys, g, counter, x, out + at, ks);
    else
      wide_step<4, true>(keys, g, counter, x, out + at, ks);
  }
  store(out + len, wide_last(g, x, ks, in + at, out + at, rest, false, length_block(aad_len, len), m.tag_mask));
}

// The ciphertext is there from the start: each unit's AES runs beside its
// own hash, and the rest's keystream is made first, beside the first unit.
QV_AES_WIDE bool wide_open(const AesRoundKeys& keys, const GhashPowers& g, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t len, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len) {
  alignas(16) std::uint8_t tag[16];
  store(tag, load(in + len));
  const Message m = start(round_keys(keys), nonce, aad, aad_len, g);
  const std::size_t units = len / unit_bytes, rest = len % unit_bytes;
  const int blocks = static_cast<int>(units * unit_bytes / 16);
  __m256i counter = wide_counter(m.counter);
  __m256i rest_counter = _mm256_add_epi32(counter, _mm256_set_epi32(0, 0, 0, blocks, 0, 0, 0, blocks));
  __m128i x = m.hash;
  __m256i rest_ks[8];
  if (rest >= group_bytes)
    wide_step<8, false>(keys, g, rest_counter, x, nullptr, rest_ks);
  else
    wide_step<4, false>(keys, g, rest_counter, x, nullptr, rest_ks);
  std::size_t at = 0;
  for (std::size_t u = 0; u < units; ++u, at += unit_bytes) {
    __m256i ks[8];
    wide_step<8, true>(keys, g, counter, x, in + at, ks);
    wide_xor_store(out + at, in + at, ks, 8);
  }
  return same_tag(wide_last(g, x, rest_ks, in + at, out + at, rest, true, length_block(aad_len, len), m.tag_mask), tag);
}

QV_AES_BASE void base_powers(const AesRoundKeys& keys, GhashPowers& g) { make_powers(round_keys(keys), g); }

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
  base_powers(keys_, ghash_);
}

AesGcm128::~AesGcm128() {
  sodium_memzero(&keys_, sizeof keys_);
  sodium_memzero(&ghash_, sizeof ghash_);
}

void AesGcm128::seal(std::uint8_t* out, const std::uint8_t* plaintext, std::size_t len, const std::uint8_t* nonce,
                     const std::uint8_t* aad, std::size_t aad_len) const {
  if (path_ == AesPath::wide)
    wide_seal(keys_, ghash_, out, plaintext, len, nonce, aad, aad_len);
  else
    base_seal(keys_, ghash_, out, plaintext, len, nonce, aad, aad_len);
}

bool AesGcm128::open(std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t len, const std::uint8_t* nonce,
                     const std::uint8_t* aad, std::size_t aad_len) const {
  if (len < tag_bytes) return false;
  const std::size_t text = len - tag_bytes;
  const bool ok = path_ == AesPath::wide ? wide_open(keys_, ghash_, out, ciphertext, text, nonce, aad, aad_len)
                                         : base_open(keys_, ghash_, out, ciphertext, text, nonce, aad, aad_len);
  // A forged packet's plaintext is never left for anyone to read.
  if (!ok && text > 0) std::memset(out, 0, text);
  return ok;
}

Aes128Block::Aes128Block(std::span<const std::uint8_t, 16> key, AesPath) { expand_key(key.data(), keys_); }

Aes128Block::~Aes128Block() { sodium_memzero(&keys_, sizeof keys_); }

void Aes128Block::encrypt(std::uint8_t out[16], const std::uint8_t in[16]) const { base_encrypt_block(keys_, out, in); }

}  // namespace quorvel::p2p
