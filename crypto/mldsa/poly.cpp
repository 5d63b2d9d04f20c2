#include "crypto/mldsa/poly.hpp"

namespace quorvel::crypto::mldsa {
namespace {

// zetas[m] = 1753^brv8(m) * 2^32 mod q, centred; 1753 is the 512th root of
// unity of FIPS 204.
consteval std::array<std::int32_t, n> make_zetas() {
  std::array<std::int32_t, n> z{};
  constexpr std::int64_t zeta = 1753;
  for (int m = 0; m < n; ++m) {
    int rev = 0;
    for (int b = 0; b < 8; ++b) rev |= ((m >> b) & 1) << (7 - b);
    std::int64_t p = 1;
    for (int i = 0; i < rev; ++i) p = p * zeta % q;
    std::int64_t mont = (p << 32) % q;
    if (mont > q / 2) mont -= q;
    z[m] = static_cast<std::int32_t>(mont);
  }
  return z;
}

constexpr auto zetas = make_zetas();

// 2^64 / 256 mod q: undoes the 2^-32 of a pointwise product and divides by n.
consteval std::int32_t make_inv_n_mont() {
  std::int64_t p = 1;
  for (int i = 0; i < 56; ++i) p = p * 2 % q;
  return static_cast<std::int32_t>(p);
}
constexpr std::int32_t inv_n_mont = make_inv_n_mont();

}  // namespace

// The transforms and products are most of the arithmetic; where the processor
// has AVX2 the compiler's vector form of the same loops runs (chosen once, at
// load time).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define QV_MLDSA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QV_MLDSA_VECTOR_CLONES
#endif

QV_MLDSA_VECTOR_CLONES
void ntt(Poly& p) {
  auto& w = p.c;
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::int64_t z = zetas[++m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(z * w[j + len]);
        w[j + len] = w[j] - t;
        w[j] = w[j] + t;
      }
    }
  }
}

QV_MLDSA_VECTOR_CLONES
void inv_ntt_to_mont(Poly& p) {
  auto& w = p.c;
  // Each level doubles the sums; from below 6283010 eight levels stay below 2^31.
  for (auto& x : w) x = reduce32(x);
  int m = n;
  for (int len = 1; len < n; len <<= 1) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::int64_t z = -zetas[--m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = w[j];
        w[j] = t + w[j + len];
        w[j + len] = montgomery_reduce(z * (t - w[j + len]));
      }
    }
  }
  for (auto& x : w) x = montgomery_reduce(static_cast<std::int64_t>(inv_n_mont) * x);
}

QV_MLDSA_VECTOR_CLONES
void pointwise_mont(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < n; ++i) out.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

QV_MLDSA_VECTOR_CLONES
void pointwise_acc_mont(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < n; ++i) out.c[i] += montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void poly_add(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < n; ++i) out.c[i] = a.c[i] + b.c[i];
}

void poly_sub(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < n; ++i) out.c[i] = a.c[i] - b.c[i];
}

void poly_reduce(Poly& p) {
  for (auto& x : p.c) x = reduce32(x);
}

void poly_freeze(Poly& p) {
  for (auto& x : p.c) x = freeze(x);
}

void poly_shift_left_d(Poly& p) {
  for (auto& x : p.c) x <<= d;
}

std::int32_t exceeds_norm(const Poly& p, std::int32_t bound) {
  std::int32_t bad = 0;
  for (std::int32_t x : p.c) {
    const std::int32_t sign = x >> 31;
    const std::int32_t magnitude = (x ^ sign) - sign;
    bad |= (bound - 1 - magnitude) >> 31;
  }
  return bad & 1;
}

}  // namespace quorvel::crypto::mldsa
