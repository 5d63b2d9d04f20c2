#include "crypto/ed25519_verify.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

namespace quorvel::crypto::detail {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 mask51 = (u64{1} << 51) - 1;

// Bounds: every product leaves limbs below 2^51 + 2^15; sums of up to three
// such values stay below 2^53, which products and differences accept.

constexpr Fe fe_zero{{0, 0, 0, 0, 0}};
constexpr Fe fe_one{{1, 0, 0, 0, 0}};

Fe fe_of(u64 small) { return Fe{{small, 0, 0, 0, 0}}; }

[[gnu::always_inline]] inline Fe add(const Fe& a, const Fe& b) {
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// Carries each limb's excess into the next; the top one wraps around as
// 19 times its carry (2^255 = 19).
[[gnu::always_inline]] inline void carry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= mask51;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= mask51;
}

// a - b, with 4p added so no limb goes below zero (b below 2^53).
[[gnu::always_inline]] inline Fe sub(const Fe& a, const Fe& b) {
  constexpr u64 four_p0 = 4 * ((u64{1} << 51) - 19), four_p = 4 * mask51;
  Fe h{{a.v[0] + four_p0 - b.v[0], a.v[1] + four_p - b.v[1], a.v[2] + four_p - b.v[2], a.v[3] + four_p - b.v[3],
        a.v[4] + four_p - b.v[4]}};
  carry(h);
  return h;
}

Fe neg(const Fe& a) { return sub(fe_zero, a); }

// Reduces five 128-bit column sums to limbs.
[[gnu::always_inline]] inline Fe reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<u64>(r0 >> 51);
  r2 += static_cast<u64>(r1 >> 51);
  r3 += static_cast<u64>(r2 >> 51);
  r4 += static_cast<u64>(r3 >> 51);
  const u128 low = (static_cast<u64>(r0) & mask51) + static_cast<u128>(static_cast<u64>(r4 >> 51)) * 19;
  Fe h{{static_cast<u64>(low) & mask51, (static_cast<u64>(r1) & mask51) + static_cast<u64>(low >> 51),
        static_cast<u64>(r2) & mask51, static_cast<u64>(r3) & mask51, static_cast<u64>(r4) & mask51}};
  return h;
}

// Schoolbook product; a limb of weight 2^255 or more comes back times 19.
[[gnu::always_inline]] inline Fe mul(const Fe& a, const Fe& b) {
  const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  const u128 r0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
  const u128 r1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
  const u128 r2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
  const u128 r3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
  const u128 r4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
  return reduce_wide(r0, r1, r2, r3, r4);
}

[[gnu::always_inline]] inline Fe sq(const Fe& a) {
  const u64 d0 = 2 * a.v[0], d1 = 2 * a.v[1], d2 = 2 * a.v[2];
  const u64 a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
  auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  const u128 r0 = m(a.v[0], a.v[0]) + m(d1, a4_19) + m(d2, a3_19);
  const u128 r1 = m(d0, a.v[1]) + m(d2, a4_19) + m(a.v[3], a3_19);
  const u128 r2 = m(d0, a.v[2]) + m(a.v[1], a.v[1]) + m(2 * a.v[3], a4_19);
  const u128 r3 = m(d0, a.v[3]) + m(d1, a.v[2]) + m(a.v[4], a4_19);
  const u128 r4 = m(d0, a.v[4]) + m(d1, a.v[3]) + m(a.v[2], a.v[2]);
  return reduce_wide(r0, r1, r2, r3, r4);
}

Fe sq_times(Fe a, int n) {
  while (n-- > 0) a = sq(a);
  return a;
}

// z^(2^250 - 1) and z^11, the common start of the two powers below.
void pow_2_250_1(const Fe& z, Fe& z_250_0, Fe& z11) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq_times(z2, 2), z);
  z11 = mul(z9, z2);
  const Fe z_5_0 = mul(sq(z11), z9);
  const Fe z_10_0 = mul(sq_times(z_5_0, 5), z_5_0);
  const Fe z_20_0 = mul(sq_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = mul(sq_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = mul(sq_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = mul(sq_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = mul(sq_times(z_100_0, 100), z_100_0);
  z_250_0 = mul(sq_times(z_200_0, 50), z_50_0);
}

// z^(p - 2) = z^(2^255 - 21): the inverse (0 for 0).
Fe invert(const Fe& z) {
  Fe z_250_0, z11;
  pow_2_250_1(z, z_250_0, z11);
  return mul(sq_times(z_250_0, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), for square roots.
Fe pow_p58(const Fe& z) {
  Fe z_250_0, z11;
  pow_2_250_1(z, z_250_0, z11);
  return mul(sq_times(z_250_0, 2), z);
}

// The 255 low bits, little-endian; the value may be p or more.
Fe from_bytes(const std::uint8_t s[32]) {
  auto load = [s](int byte) {
    u64 x;
    std::memcpy(&x, s + byte, 8);
    return x;  // little-endian machines only (x86-64, arm64)
  };
  return Fe{{load(0) & mask51, (load(6) >> 3) & mask51, (load(12) >> 6) & mask51, (load(19) >> 1) & mask51,
             (load(24) >> 12) & mask51}};
}

// The canonical encoding (the value reduced below p).
void to_bytes(std::uint8_t s[32], Fe h) {
  carry(h);
  // q = 1 exactly when h >= p, by carrying h + 19 out of bit 255.
  u64 q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= mask51;
  }
  h.v[4] &= mask51;
  const u64 w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                    (h.v[3] >> 39) | (h.v[4] << 12)};
  std::memcpy(s, w, 32);
}

bool equal(const Fe& a, const Fe& b) {
  std::uint8_t x[32], y[32];
  to_bytes(x, a);
  to_bytes(y, b);
  return std::memcmp(x, y, 32) == 0;
}

bool is_odd(const Fe& a) {
  std::uint8_t x[32];
  to_bytes(x, a);
  return x[0] & 1;
}

// The curve's constants, worked out once from their definitions.
struct Constants {
  Fe d, d2, sqrt_m1, base_y;
  Constants() {
    d = mul(neg(fe_of(121665)), invert(fe_of(121666)));  // -121665/121666
    d2 = add(d, d);
    carry(d2);
    // 2^((p - 1) / 4) = 2^(2^253 - 5) squares to -1.
    const Fe two = fe_of(2);
    sqrt_m1 = mul(sq(pow_p58(two)), two);
    base_y = mul(fe_of(4), invert(fe_of(5)));  // y = 4/5, x even
  }
};

const Constants& constants() {
  static const Constants c;
  return c;
}

// The sum in extended coordinates with an affine point (7 products).
void add_affine(EdPoint& p, const EdAffine& q) {
  const Fe a = mul(sub(p.Y, p.X), q.ymx);
  const Fe b = mul(add(p.Y, p.X), q.ypx);
  const Fe c = mul(p.T, q.xy2d);
  const Fe d = add(p.Z, p.Z);
  const Fe e = sub(b, a), f = sub(d, c), g = add(d, c), h = add(b, a);
  p = EdPoint{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

// The same with the negative of q: -(x, y) = (-x, y).
void sub_affine(EdPoint& p, const EdAffine& q) {
  const Fe a = mul(sub(p.Y, p.X), q.ypx);
  const Fe b = mul(add(p.Y, p.X), q.ymx);
  const Fe c = mul(p.T, q.xy2d);
  const Fe d = add(p.Z, p.Z);
  const Fe e = sub(b, a), f = add(d, c), g = sub(d, c), h = add(b, a);
  p = EdPoint{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

// The complete sum of two points in extended coordinates (a = -1).
EdPoint add_points(const EdPoint& p, const EdPoint& q) {
  const Fe a = mul(sub(p.Y, p.X), sub(q.Y, q.X));
  const Fe b = mul(add(p.Y, p.X), add(q.Y, q.X));
  const Fe c = mul(mul(p.T, q.T), constants().d2);
  Fe d = mul(p.Z, q.Z);
  d = add(d, d);
  const Fe e = sub(b, a), f = sub(d, c), g = add(d, c), h = add(b, a);
  return EdPoint{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

// Doubling in extended coordinates (a = -1), every coordinate negated, which
// is the same point.
EdPoint double_point(const EdPoint& p) {
  const Fe a = sq(p.X), b = sq(p.Y);
  Fe c = sq(p.Z);
  c = add(c, c);
  const Fe h = add(a, b);
  const Fe e = sub(sq(add(p.X, p.Y)), h);
  const Fe g = sub(b, a);
  const Fe f = sub(c, g);
  return EdPoint{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

// The scalar's signed digits e[i] in [-8, 8] with scalar = sum e[i] * 16^i.
void signed_radix16(std::int8_t e[64], const std::uint8_t scalar[32]) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(scalar[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>(scalar[i] >> 4);
  }
  int carry_digit = 0;
  for (int i = 0; i < 63; ++i) {
    const int x = e[i] + carry_digit;
    carry_digit = (x + 8) >> 4;
    e[i] = static_cast<std::int8_t>(x - (carry_digit << 4));
  }
  e[63] = static_cast<std::int8_t>(e[63] + carry_digit);
}

// Adds scalar * P to acc, P being the table's point; the scalar below 2^255
// (so its top digit stays within the table).
void add_multiple(EdPoint& acc, const EdTable& table, const std::int8_t e[64], bool negate) {
  for (int i = 0; i < 64; ++i) {
    const int digit = negate ? -e[i] : e[i];
    if (digit > 0) add_affine(acc, table.at[i][digit - 1]);
    if (digit < 0) sub_affine(acc, table.at[i][-digit - 1]);
  }
}

// S < L, the order of the base point, read as a little-endian number.
bool scalar_is_canonical(const std::uint8_t s[32]) {
  static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int i = 31; i >= 0; --i)
    if (s[i] != order[i]) return s[i] < order[i];
  return false;
}

// Whether R, its top bit aside, is the y of a point of small order, written
// canonically or as y + p: 0, 1, p - 1, p, p + 1 and the y of the two pairs
// of points of order 8.
bool has_small_order_y(const std::uint8_t r[32]) {
  static constexpr std::uint8_t order8_y[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                                0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                                0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  std::uint8_t y[32];
  std::memcpy(y, r, 32);
  y[31] &= 0x7f;
  // The values just below, at and above p = 2^255 - 19.
  auto near_p = [&y](int plus) {
    std::uint8_t v[32];
    std::memset(v, 0xff, 32);
    v[31] = 0x7f;
    v[0] = static_cast<std::uint8_t>(0xed + plus);
    return std::memcmp(v, y, 32) == 0;
  };
  auto small = [&y](std::uint8_t value) {
    if (y[0] != value) return false;
    return std::all_of(y + 1, y + 32, [](std::uint8_t b) { return b == 0; });
  };
  std::uint8_t minus_order8_y[32];
  // p - y: y's bytes subtracted from p's.
  int borrow = 0;
  for (int i = 0; i < 32; ++i) {
    const int p_byte = i == 0 ? 0xed : i == 31 ? 0x7f : 0xff;
    const int d = p_byte - order8_y[i] - borrow;
    minus_order8_y[i] = static_cast<std::uint8_t>(d & 0xff);
    borrow = d < 0;
  }
  return small(0) || small(1) || near_p(-1) || near_p(0) || near_p(1) || std::memcmp(y, order8_y, 32) == 0 ||
         std::memcmp(y, minus_order8_y, 32) == 0;
}

}  // namespace

bool ed_decompress(EdPoint& out, const std::uint8_t bytes[32]) {
  const Constants& k = constants();
  const Fe y = from_bytes(bytes);
  const Fe yy = sq(y);
  const Fe u = sub(yy, fe_one);            // y^2 - 1
  const Fe v = add(mul(yy, k.d), fe_one);  // d*y^2 + 1
  const Fe v3 = mul(sq(v), v);
  // x = u*v^3 * (u*v^7)^((p-5)/8) is a square root of u/v when there is one,
  // or that root divided by sqrt(-1).
  Fe x = mul(mul(u, v3), pow_p58(mul(mul(u, sq(v3)), v)));
  const Fe vxx = mul(v, sq(x));
  if (!equal(vxx, u)) {
    if (!equal(vxx, neg(u))) return false;
    x = mul(x, k.sqrt_m1);
  }
  const bool want_odd = bytes[31] >> 7;
  if (want_odd && equal(x, fe_zero)) return false;
  if (is_odd(x) != want_odd) x = neg(x);
  out = EdPoint{x, y, fe_one, mul(x, y)};
  return true;
}

void ed_compress(std::uint8_t out[32], const EdPoint& p) {
  const Fe z = invert(p.Z);
  const Fe x = mul(p.X, z), y = mul(p.Y, z);
  to_bytes(out, y);
  out[31] = static_cast<std::uint8_t>(out[31] | (is_odd(x) << 7));
}

std::unique_ptr<EdTable> ed_table_of(const EdPoint& p) {
  // The multiples in extended coordinates first, then all made affine with
  // one inversion (each Z's inverse from the running products).
  std::vector<EdPoint> points(64 * 8);
  EdPoint base = p;
  for (int i = 0; i < 64; ++i) {
    EdPoint* row = &points[static_cast<std::size_t>(i) * 8];
    row[0] = base;
    for (int j = 1; j < 8; ++j) row[j] = j % 2 ? double_point(row[j / 2]) : add_points(row[j - 1], base);
    base = double_point(row[7]);  // 16 times the row's point
  }
  std::vector<Fe> prefix(points.size());
  Fe running = fe_one;
  for (std::size_t i = 0; i < points.size(); ++i) {
    prefix[i] = running;
    running = mul(running, points[i].Z);
  }
  Fe inverse = invert(running);
  auto table = std::make_unique<EdTable>();
  const Constants& k = constants();
  for (std::size_t i = points.size(); i-- > 0;) {
    const Fe z_inv = mul(inverse, prefix[i]);
    inverse = mul(inverse, points[i].Z);
    const Fe x = mul(points[i].X, z_inv), y = mul(points[i].Y, z_inv);
    EdAffine& a = table->at[i / 8][i % 8];
    a.ypx = add(y, x);
    a.ymx = sub(y, x);
    a.xy2d = mul(mul(x, y), k.d2);
    carry(a.ypx);
  }
  return table;
}

const EdTable& ed_base_table() {
  static const std::unique_ptr<EdTable> table = [] {
    std::uint8_t encoded[32];
    to_bytes(encoded, constants().base_y);
    EdPoint base;
    ed_decompress(base, encoded);
    return ed_table_of(base);
  }();
  return *table;
}

bool ed25519_verify_with_table(const EdTable& a_table, const std::uint8_t public_key[32], ByteSpan message,
                               ByteSpan signature) {
  if (signature.size() != crypto_sign_BYTES) return false;
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  if (!scalar_is_canonical(s) || has_small_order_y(r)) return false;

  // k = SHA-512(R || A || M) mod L.
  crypto_hash_sha512_state hash;
  crypto_hash_sha512_init(&hash);
  crypto_hash_sha512_update(&hash, r, 32);
  crypto_hash_sha512_update(&hash, public_key, 32);
  crypto_hash_sha512_update(&hash, message.data(), message.size());
  std::uint8_t digest[64], k[32];
  crypto_hash_sha512_final(&hash, digest);
  crypto_core_ed25519_scalar_reduce(k, digest);

  std::int8_t s_digits[64], k_digits[64];
  signed_radix16(s_digits, s);
  signed_radix16(k_digits, k);
  EdPoint check{fe_zero, fe_one, fe_one, fe_zero};
  add_multiple(check, ed_base_table(), s_digits, false);
  add_multiple(check, a_table, k_digits, true);
  std::uint8_t encoded[32];
  ed_compress(encoded, check);
  return std::memcmp(encoded, r, 32) == 0;
}

bool ed25519_verify_sodium(const std::uint8_t public_key[32], ByteSpan message, ByteSpan signature) {
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key) == 0;
}

std::shared_ptr<Ed25519Point> Ed25519Point::of(const std::uint8_t public_key[32]) {
  // One point (and table) a key for the whole process while any VerifyingKey
  // holds it: threads that each check a key of their own share its table
  // instead of making one each.
  struct Known {
    std::mutex mutex;
    std::map<std::array<std::uint8_t, 32>, std::weak_ptr<Ed25519Point>> points;
    std::size_t sweep_at = 64;
  };
  static Known known;
  std::array<std::uint8_t, 32> key;
  std::copy(public_key, public_key + 32, key.begin());
  std::lock_guard lock(known.mutex);
  auto& held = known.points[key];
  if (auto point = held.lock()) return point;
  auto point = std::make_shared<Ed25519Point>();
  held = point;
  if (known.points.size() >= known.sweep_at) {
    std::erase_if(known.points, [](const auto& entry) { return entry.second.expired(); });
    known.sweep_at = std::max<std::size_t>(64, 2 * known.points.size());
  }
  return point;
}

bool Ed25519Point::verifies(const std::uint8_t public_key[32], ByteSpan message, ByteSpan signature) const {
  if (!table_ready_.load(std::memory_order_acquire)) {
    if (checks_.fetch_add(1, std::memory_order_relaxed) < checks_before_table)
      return ed25519_verify_sodium(public_key, message, signature);
    std::call_once(table_once_, [this, public_key] {
      EdPoint point;
      if (ed_decompress(point, public_key)) table_ = ed_table_of(point);
      table_ready_.store(true, std::memory_order_release);
    });
  }
  if (!table_) return ed25519_verify_sodium(public_key, message, signature);
  return ed25519_verify_with_table(*table_, public_key, message, signature);
}

}  // namespace quorvel::crypto::detail
