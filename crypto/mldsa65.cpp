// ML-DSA-65 key generation, signing and verification: the algorithms
// ML-DSA.KeyGen_internal, ML-DSA.Sign_internal and ML-DSA.Verify_internal of
// FIPS 204 with the pure-mode message prefix (0, length of the context, the
// context). The arithmetic, samplers and packings are in crypto/mldsa/.

#include "crypto/mldsa65.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/mldsa/ct_check.hpp"
#include "crypto/mldsa/keccak.hpp"
#include "crypto/mldsa/packing.hpp"
#include "crypto/mldsa/params.hpp"
#include "crypto/mldsa/poly.hpp"
#include "crypto/mldsa/sample.hpp"
#include "crypto/random.hpp"

namespace quorvel::crypto {

namespace mldsa {

// A secret key decoded and expanded for signing. Only the matrix and rho are
// public; the destructor wipes the rest.
struct Expanded {
  std::array<std::uint8_t, 32> rho{};
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> tr{};
  Poly a[k][l];
  // The secret vectors are stored after ntt, so times_challenge can multiply them by c_hat
  // directly.
  Poly s1_hat[l];
  Poly s2_hat[k];
  Poly t0_hat[k];

  ~Expanded() {
    crypto::wipe(key);
    crypto::wipe({reinterpret_cast<std::uint8_t*>(s1_hat), sizeof s1_hat});
    crypto::wipe({reinterpret_cast<std::uint8_t*>(s2_hat), sizeof s2_hat});
    crypto::wipe({reinterpret_cast<std::uint8_t*>(t0_hat), sizeof t0_hat});
  }
};

namespace {

constexpr std::size_t eta_offset = 128;  // rho, K and tr come first
// s1 and s2 are packed back to back: s2[i] is in slot l + i, and t0 begins after all eleven.
constexpr std::size_t t0_offset = eta_offset + (l + k) * eta_poly_bytes;
constexpr std::size_t z_offset = c_tilde_bytes;
constexpr std::size_t hint_offset = z_offset + l * z_poly_bytes;

// The 30 entries four at a time; the last group fills its spare places with
// a copy of its last entry, into a scratch polynomial.
void expand_matrix(Poly (&a)[k][l], std::span<const std::uint8_t, 32> rho) {
  Poly spare;
  for (int first = 0; first < k * l; first += 4) {
    Poly* out[4];
    int rows[4], columns[4];
    for (int j = 0; j < 4; ++j) {
      // In the last group first is 28: places 0 and 1 are entries 28 and 29, and places 2 and 3
      // repeat entry 29 (row 5, column 4) into spare.
      const int e = std::min(first + j, k * l - 1);
      rows[j] = e / l;
      columns[j] = e % l;
      out[j] = first + j < k * l ? &a[rows[j]][columns[j]] : &spare;
    }
    sample_matrix_entries_x4(out, rho, rows, columns);
  }
}

template <std::size_t N>
void wipe_polys(Poly (&p)[N]) {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(p), sizeof p});
}

// mu = H(tr || 0 || len(ctx) || ctx || M, 64).
void message_representative(std::uint8_t (&mu)[64], std::span<const std::uint8_t, 64> tr, ByteSpan context,
                            ByteSpan message) {
  Shake256 h;
  h.absorb(tr);
  h.absorb_byte(0);
  // One byte carries the length, so callers must have limited the context to 255 bytes.
  h.absorb_byte(static_cast<std::uint8_t>(context.size()));
  h.absorb(context);
  h.absorb(message);
  h.finish();
  h.squeeze(mu);
}

// Computes t = A s1 + s2, splits it with power2round, and fills both encodings and ex from the
// same values. pk and sk must have room for 1952 and 4032 bytes.
void keygen(std::span<const std::uint8_t, 32> xi, std::uint8_t* pk, std::uint8_t* sk, Expanded& ex) {
  // Bytes 0 to 31 are rho, 32 to 95 rho_prime and 96 to 127 the key K.
  std::uint8_t seeds[128];
  {
    Shake256 h;
    h.absorb(xi);
    h.absorb_byte(k);
    h.absorb_byte(l);
    h.finish();
    h.squeeze(seeds);
    h.wipe();
  }
  QV_CT_PUBLIC(seeds, 32);  // rho goes into the public key
  std::span<const std::uint8_t, 32> rho(seeds, 32);
  std::span<const std::uint8_t, 64> rho_prime(seeds + 32, 64);
  std::copy_n(seeds, 32, ex.rho.begin());
  std::copy_n(seeds + 96, 32, ex.key.begin());

  expand_matrix(ex.a, rho);
  Poly s1[l], s2[k], spare;
  {
    // s1 takes indexes 0 to l - 1, s2 the next k; one spare place in the last group.
    Poly* all[l + k + 1];
    for (int j = 0; j < l; ++j) all[j] = &s1[j];
    for (int i = 0; i < k; ++i) all[l + i] = &s2[i];
    all[l + k] = &spare;
    static_assert((l + k + 1) % 4 == 0);
    for (int first = 0; first < l + k + 1; first += 4) {
      // The place in all is also the sampling index: s2[0] takes 5, and index 11 goes to the
      // spare.
      const std::uint16_t r[4] = {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(first + 1),
                                  static_cast<std::uint16_t>(first + 2), static_cast<std::uint16_t>(first + 3)};
      sample_bounded_x4(all + first, rho_prime, r);
    }
    crypto::wipe({reinterpret_cast<std::uint8_t*>(&spare), sizeof spare});
  }

  for (int j = 0; j < l; ++j) {
    ex.s1_hat[j] = s1[j];
    ntt(ex.s1_hat[j]);
  }

  std::memcpy(pk, ex.rho.data(), 32);
  Poly t0[k];
  for (int i = 0; i < k; ++i) {
    Poly t;
    // The first product sets t, which is uninitialised, and the others add to it. Five products,
    // each below q in size, stay far below 2^31.
    pointwise_mont(t, ex.a[i][0], ex.s1_hat[0]);
    for (int j = 1; j < l; ++j) pointwise_acc_mont(t, ex.a[i][j], ex.s1_hat[j]);
    // This also cancels the factor 2^-32 of the products, so s2 can be added as it is.
    inv_ntt_to_mont(t);
    poly_add(t, t, s2[i]);
    // power2round needs [0, q), and the sum may be negative or slightly over q.
    poly_freeze(t);
    Poly t1;
    // For t = 5000 this gives t1 = (5000 + 4095) >> 13 = 1 and t0 = 5000 - 8192 = -3192. t1 is
    // published; t0 goes into the secret key.
    for (int c = 0; c < n; ++c) power2round(t.c[c], t1.c[c], t0[i].c[c]);
    pack_t1(pk + 32 + i * t1_poly_bytes, t1);
    crypto::wipe({reinterpret_cast<std::uint8_t*>(&t), sizeof t});
  }
  QV_CT_PUBLIC(pk, public_key_bytes);
  // tr is the hash of the whole public key, so it has to wait until every t1 is packed.
  shake256(ex.tr, {pk, public_key_bytes});

  std::memcpy(sk, ex.rho.data(), 32);
  std::memcpy(sk + 32, ex.key.data(), 32);
  std::memcpy(sk + 64, ex.tr.data(), 64);
  for (int j = 0; j < l; ++j) pack_eta(sk + eta_offset + j * eta_poly_bytes, s1[j]);
  for (int i = 0; i < k; ++i) pack_eta(sk + eta_offset + (l + i) * eta_poly_bytes, s2[i]);
  for (int i = 0; i < k; ++i) pack_t0(sk + t0_offset + i * t0_poly_bytes, t0[i]);

  for (int i = 0; i < k; ++i) {
    ex.s2_hat[i] = s2[i];
    ntt(ex.s2_hat[i]);
    ex.t0_hat[i] = t0[i];
    ntt(ex.t0_hat[i]);
  }
  wipe_polys(s1);
  wipe_polys(s2);
  wipe_polys(t0);
  crypto::wipe(seeds);
}

// Rebuilds what keygen leaves in ex, reading sk at the same offsets; sk must point to 4032 bytes.
void expand_secret_key(Expanded& ex, const std::uint8_t* sk) {
  std::copy_n(sk, 32, ex.rho.begin());
  std::copy_n(sk + 32, 32, ex.key.begin());
  std::copy_n(sk + 64, 64, ex.tr.begin());
  expand_matrix(ex.a, ex.rho);
  for (int j = 0; j < l; ++j) {
    unpack_eta(ex.s1_hat[j], sk + eta_offset + j * eta_poly_bytes);
    ntt(ex.s1_hat[j]);
  }
  for (int i = 0; i < k; ++i) {
    unpack_eta(ex.s2_hat[i], sk + eta_offset + (l + i) * eta_poly_bytes);
    ntt(ex.s2_hat[i]);
    unpack_t0(ex.t0_hat[i], sk + t0_offset + i * t0_poly_bytes);
    ntt(ex.t0_hat[i]);
  }
}

// The product of c and a secret vector entry, back in normal form and centred.
void times_challenge(Poly& out, const Poly& c_hat, const Poly& secret_hat) {
  pointwise_mont(out, c_hat, secret_hat);
  inv_ntt_to_mont(out);
  // The inverse transform may give a small value v as v + q or v - q. For -3 given as 8380414,
  // reduce32 subtracts q and returns -3, the centred form that exceeds_norm needs.
  poly_reduce(out);
}

// Draws a mask y, commits to the high bits of w = A y, derives the challenge c from them and forms
// z = y + c s1. If a test fails, the loop starts over with a new mask. sig must have room for 3309
// bytes and is written only after the last test.
void sign(const Expanded& ex, ByteSpan message, ByteSpan context, std::span<const std::uint8_t, 32> rnd,
          std::uint8_t* sig) {
  std::uint8_t mu[64];
  message_representative(mu, ex.tr, context, message);
  std::uint8_t rho_pp[64];
  {
    Shake256 h;
    // The masks follow from K, rnd and mu alone, so equal inputs repeat the same signature.
    h.absorb(ex.key);
    h.absorb(rnd);
    h.absorb(mu);
    h.finish();
    h.squeeze(rho_pp);
    h.wipe();
  }

  Poly y[l], z[l], w[k], w_cs2[k], tmp;
  std::uint8_t w1_bytes[k * w1_poly_bytes];
  std::uint8_t c_tilde[c_tilde_bytes];
  std::uint8_t hints[k][n];
  // Each attempt uses l mask indexes: 0 to 4, then 5 to 9. Using one mask with two challenges
  // would expose s1 through the difference of the two z.
  for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + l)) {
    Poly y_hat[l];
    {
      static_assert(l == 5);
      Poly* first_four[4] = {&y[0], &y[1], &y[2], &y[3]};
      const std::uint16_t index[4] = {kappa, static_cast<std::uint16_t>(kappa + 1),
                                      static_cast<std::uint16_t>(kappa + 2), static_cast<std::uint16_t>(kappa + 3)};
      sample_mask_x4(first_four, rho_pp, index);
      sample_mask(y[4], rho_pp, static_cast<std::uint16_t>(kappa + 4));
    }
    for (int j = 0; j < l; ++j) {
      y_hat[j] = y[j];
      ntt(y_hat[j]);
    }
    for (int i = 0; i < k; ++i) {
      pointwise_mont(w[i], ex.a[i][0], y_hat[0]);
      for (int j = 1; j < l; ++j) pointwise_acc_mont(w[i], ex.a[i][j], y_hat[j]);
      inv_ntt_to_mont(w[i]);
      // The inverse transform gives values between -q and q, so one conditional addition reaches
      // the [0, q) that decompose needs.
      for (auto& x : w[i].c) x = caddq(x);
      Poly w1;
      for (int c = 0; c < n; ++c) w1.c[c] = high_bits(w[i].c[c]);
      pack_w1(w1_bytes + i * w1_poly_bytes, w1);
    }
    // Wiped before the first continue, so a rejected attempt does not skip it.
    wipe_polys(y_hat);
    {
      Shake256 h;
      h.absorb(mu);
      h.absorb(w1_bytes);
      h.finish();
      h.squeeze(c_tilde);
    }
    QV_CT_PUBLIC(c_tilde, sizeof c_tilde);
    Poly c_hat;
    sample_in_ball(c_hat, c_tilde);
    ntt(c_hat);

    // Each test below restarts on a condition that FIPS 204 lets the signer
    // reveal; within a test every coefficient is examined alike.
    std::int32_t reject = 0;
    // A coefficient of c s1 is at most beta = 49 * 4 = 196 in size. Refusing z from gamma1 - beta
    // up makes the accepted values independent of s1. The loop has no early exit, so its time does
    // not show which entry failed.
    for (int j = 0; j < l; ++j) {
      times_challenge(tmp, c_hat, ex.s1_hat[j]);
      poly_add(z[j], y[j], tmp);
      reject |= exceeds_norm(z[j], gamma1 - beta);
    }
    QV_CT_PUBLIC(&reject, sizeof reject);
    if (reject) continue;
    for (int i = 0; i < k; ++i) {
      times_challenge(tmp, c_hat, ex.s2_hat[i]);
      poly_sub(w_cs2[i], w[i], tmp);
      poly_freeze(w_cs2[i]);
      Poly r0;
      for (int c = 0; c < n; ++c) {
        std::int32_t a1 = 0;
        decompose(w_cs2[i].c[c], a1, r0.c[c]);
      }
      // With the low part below gamma2 - beta, adding c s2 back cannot cross a rounding step. So
      // w_cs2 has the same high bits as w, the ones already hashed into c_tilde.
      reject |= exceeds_norm(r0, gamma2 - beta);
    }
    QV_CT_PUBLIC(&reject, sizeof reject);
    if (reject) continue;
    int hint_count = 0;
    for (int i = 0; i < k; ++i) {
      times_challenge(tmp, c_hat, ex.t0_hat[i]);
      // Below gamma2, c t0 moves the high bits by at most one step, which a one-bit hint can undo.
      reject |= exceeds_norm(tmp, gamma2);
      for (int c = 0; c < n; ++c) {
        const std::int32_t before = high_bits(w_cs2[i].c[c]);
        // w_cs2 + c t0 equals A z - c t1 * 2^13, which verify can compute without t0. A hint marks
        // a place where its high bits differ from the signer's.
        const std::int32_t after = high_bits(freeze(w_cs2[i].c[c] + tmp.c[c]));
        hints[i][c] = static_cast<std::uint8_t>(before != after);
        hint_count += hints[i][c];
      }
    }
    // More than omega hints would not fit the encoding. Both conditions go into one flag, so the
    // branch does not tell which one failed.
    std::int32_t restart = reject | static_cast<std::int32_t>(hint_count > omega);
    QV_CT_PUBLIC(&restart, sizeof restart);
    if (restart) continue;
    QV_CT_PUBLIC(hints, sizeof hints);

    std::memcpy(sig, c_tilde, c_tilde_bytes);
    for (int j = 0; j < l; ++j) pack_z(sig + z_offset + j * z_poly_bytes, z[j]);
    // The hints are part of the signature, so packing them may branch.
    std::uint8_t* h = sig + hint_offset;
    // unpack_hints refuses nonzero bytes in unused positions, so they are cleared first.
    std::memset(h, 0, omega + k);
    int index = 0;
    // Hints at 3 and 7 in row 0 and at 5 in row 1 give positions 3, 7, 5 and running totals 2, 3.
    // The omega test above keeps index within the position bytes.
    for (int i = 0; i < k; ++i) {
      for (int c = 0; c < n; ++c)
        if (hints[i][c]) h[index++] = static_cast<std::uint8_t>(c);
      h[omega + i] = static_cast<std::uint8_t>(index);
    }
    break;
  }
  // y would reveal s1, because z - y is c s1 and the signature holds both z and c_tilde; rho_pp
  // would regenerate y.
  wipe_polys(y);
  wipe_polys(z);
  wipe_polys(w);
  wipe_polys(w_cs2);
  crypto::wipe({reinterpret_cast<std::uint8_t*>(&tmp), sizeof tmp});
  crypto::wipe(rho_pp);
}

// HintBitUnpack, refusing every encoding that FIPS 204 refuses.
bool unpack_hints(bool (&hints)[k][n], const std::uint8_t* h) {
  for (auto& row : hints) std::fill(std::begin(row), std::end(row), false);
  int index = 0;
  for (int i = 0; i < k; ++i) {
    const int end = h[omega + i];
    // Totals may not fall or pass omega, which also keeps the reads of h[index] within the
    // position bytes. An equal total means an empty row.
    if (end < index || end > omega) return false;
    const int first = index;
    for (; index < end; ++index) {
      // Positions must rise strictly within a row. A row's first position is not compared, since
      // the byte before it belongs to another row.
      if (index > first && h[index - 1] >= h[index]) return false;
      hints[i][h[index]] = true;
    }
  }
  // Unused positions must be zero, so that a set of hints has one accepted encoding.
  for (int i = index; i < omega; ++i)
    if (h[i] != 0) return false;
  return true;
}

// Recomputes the signer's w1 from z, the hints and the public key, and accepts when hashing it
// gives the same c_tilde. Fields are read at fixed offsets, so mldsa65_verify must check the sizes
// first. The inputs are public, so early returns reveal no secret.
bool verify(ByteSpan pk, ByteSpan message, ByteSpan context, ByteSpan sig) {
  Poly z[l];
  for (int j = 0; j < l; ++j) {
    unpack_z(z[j], sig.data() + z_offset + j * z_poly_bytes);
    // This is the bound the signer keeps; it also holds z within the input range of ntt.
    if (exceeds_norm(z[j], gamma1 - beta)) return false;
  }
  bool hints[k][n];
  if (!unpack_hints(hints, sig.data() + hint_offset)) return false;

  std::uint8_t tr[64];
  shake256(tr, pk);
  std::uint8_t mu[64];
  message_representative(mu, tr, context, message);

  Poly c_hat;
  sample_in_ball(c_hat, sig.first(c_tilde_bytes));
  ntt(c_hat);
  for (auto& zj : z) ntt(zj);

  std::span<const std::uint8_t, 32> rho(pk.data(), 32);
  struct Matrix {
    Poly a[k][l];
  };
  auto matrix = std::make_unique<Matrix>();
  expand_matrix(matrix->a, rho);
  std::uint8_t w1_bytes[k * w1_poly_bytes];
  for (int i = 0; i < k; ++i) {
    Poly acc, entry;
    pointwise_mont(acc, matrix->a[i][0], z[0]);
    for (int j = 1; j < l; ++j) pointwise_acc_mont(acc, matrix->a[i][j], z[j]);
    Poly t1;
    unpack_t1(t1, pk.data() + 32 + i * t1_poly_bytes);
    // t1 has 10 bits, so the largest result is 1023 * 8192 = 8380416 = q - 1, still within the
    // input range of ntt.
    poly_shift_left_d(t1);
    ntt(t1);
    pointwise_mont(entry, c_hat, t1);
    // Both terms carry the factor 2^-32, so they are subtracted in NTT form and one inverse
    // transform serves both.
    poly_sub(acc, acc, entry);
    inv_ntt_to_mont(acc);
    Poly w1;
    for (int c = 0; c < n; ++c) w1.c[c] = use_hint(caddq(acc.c[c]), hints[i][c]);
    pack_w1(w1_bytes + i * w1_poly_bytes, w1);
  }
  std::uint8_t c_tilde[c_tilde_bytes];
  Shake256 h;
  h.absorb(mu);
  h.absorb(w1_bytes);
  h.finish();
  h.squeeze(c_tilde);
  return std::memcmp(c_tilde, sig.data(), c_tilde_bytes) == 0;
}

}  // namespace
}  // namespace mldsa

Result<MlDsa65SecretKey> MlDsa65SecretKey::from_bytes(ByteSpan bytes) {
  if (bytes.size() != mldsa65_secret_key_bytes) return fail("an ML-DSA-65 secret key has 4032 bytes");
  MlDsa65SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

MlDsa65SecretKey::~MlDsa65SecretKey() { wipe(bytes_); }

MlDsa65KeyPair::MlDsa65KeyPair() : expanded_(std::make_unique<mldsa::Expanded>()) {}
// A moved-from pair is left with a null expanded_ and must not be used to sign. These members are
// defined here because Expanded is only declared in the header.
MlDsa65KeyPair::MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair& MlDsa65KeyPair::operator=(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair::~MlDsa65KeyPair() = default;

MlDsa65KeyPair MlDsa65KeyPair::from_seed(std::span<const std::uint8_t, mldsa65_seed_bytes> seed) {
  MlDsa65KeyPair pair;
  mldsa::keygen(seed, pair.public_key_.data(), pair.secret_key_.bytes_.data(), *pair.expanded_);
  return pair;
}

namespace {

MlDsa65Rnd rnd_for(MlDsaSigning mode) {
  // The zeros are the deterministic value; after a failed draw they are restored, so a partly
  // filled buffer is not used.
  MlDsa65Rnd rnd{};
  // Without random bytes a hedged signature is a deterministic one, which
  // FIPS 204 allows as well: it is as valid, only less shielded from faults.
  if (mode == MlDsaSigning::hedged && !random_bytes(rnd)) rnd = MlDsa65Rnd{};
  return rnd;
}

Result<MlDsa65Signature> sign_expanded(const mldsa::Expanded& ex, ByteSpan message, ByteSpan context,
                                       const MlDsa65Rnd& rnd) {
  // Without this check a 256-byte context would be hashed with the length byte 0.
  if (context.size() > mldsa65_max_context_bytes) return fail("an ML-DSA context has at most 255 bytes");
  MlDsa65Signature sig;
  mldsa::sign(ex, message, context, rnd, sig.data());
  return sig;
}

}  // namespace

MlDsa65Signature MlDsa65KeyPair::sign(ByteSpan message) const {
  MlDsa65Signature sig;
  auto rnd = rnd_for(MlDsaSigning::hedged);
  // The empty context cannot break the length limit, so this overload signs directly and needs no
  // Result.
  mldsa::sign(*expanded_, message, {}, rnd, sig.data());
  wipe(rnd);
  return sig;
}

Result<MlDsa65Signature> MlDsa65KeyPair::sign(ByteSpan message, ByteSpan context, MlDsaSigning mode) const {
  auto rnd = rnd_for(mode);
  auto sig = sign_expanded(*expanded_, message, context, rnd);
  wipe(rnd);
  return sig;
}

Result<MlDsa65Signature> MlDsa65KeyPair::sign_with_rnd(ByteSpan message, ByteSpan context,
                                                       const MlDsa65Rnd& rnd) const {
  return sign_expanded(*expanded_, message, context, rnd);
}

Result<MlDsa65Signature> mldsa65_sign_with_rnd(const MlDsa65SecretKey& key, ByteSpan message, ByteSpan context,
                                               const MlDsa65Rnd& rnd) {
  // The key is expanded anew for each call, and the destructor of Expanded wipes the secret
  // vectors on return.
  auto ex = std::make_unique<mldsa::Expanded>();
  mldsa::expand_secret_key(*ex, key.bytes().data());
  return sign_expanded(*ex, message, context, rnd);
}

Result<MlDsa65Signature> mldsa65_sign(const MlDsa65SecretKey& key, ByteSpan message, ByteSpan context,
                                      MlDsaSigning mode) {
  auto rnd = rnd_for(mode);
  auto sig = mldsa65_sign_with_rnd(key, message, context, rnd);
  wipe(rnd);
  return sig;
}

bool mldsa65_verify(ByteSpan public_key, ByteSpan message, ByteSpan signature, ByteSpan context) {
  if (public_key.size() != mldsa65_public_key_bytes || signature.size() != mldsa65_signature_bytes ||
      context.size() > mldsa65_max_context_bytes)
    return false;
  return mldsa::verify(public_key, message, context, signature);
}

}  // namespace quorvel::crypto
