#pragma once
// Our own variable-time ed25519 verification, for checking many signatures
// of one key: the key's point is decompressed once, and after a few checks
// it gets a table of its multiples, so that a check is two sums of table
// entries and no doublings. Only public data passes through it (keys,
// messages, signatures), so its running time may depend on them.
//
// Its answers are those of libsodium's crypto_sign_verify_detached for every
// key that is_valid_public_key accepts: S must be below the group order, an
// R among the points of small order (in any encoding) is refused, and the
// encoding of [S]B - [k]A must be R's 32 bytes exactly.
//
// Only crypto/ includes this.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/bytes.hpp"

namespace quorvel::crypto::detail {

// A field element mod 2^255 - 19: five limbs of 51 bits (a limb may run a
// few bits over between reductions).
struct Fe {
  std::uint64_t v[5];
};

// A point in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct EdPoint {
  Fe X, Y, Z, T;
};

// An affine point ready for adding: y + x, y - x and 2*d*x*y.
struct EdAffine {
  Fe ypx, ymx, xy2d;
};

// (j + 1) * 16^i * P for i < 64, j < 8: any multiple of P by a scalar below
// 2^256 is a sum of at most 64 of these or their negatives.
struct EdTable {
  EdAffine at[64][8];
};

// The point of a canonical encoding; false when the bytes are not on the
// curve.
bool ed_decompress(EdPoint& out, const std::uint8_t bytes[32]);
void ed_compress(std::uint8_t out[32], const EdPoint& p);
std::unique_ptr<EdTable> ed_table_of(const EdPoint& p);

// The table of the base point, built once for the process.
const EdTable& ed_base_table();

// The check with the key's table (A is the key's point).
bool ed25519_verify_with_table(const EdTable& a_table, const std::uint8_t public_key[32], ByteSpan message,
                               ByteSpan signature);

// libsodium's verification, for a key without its table yet.
bool ed25519_verify_sodium(const std::uint8_t public_key[32], ByteSpan message, ByteSpan signature);

// What a VerifyingKey keeps of its point, shared by its copies and by other
// VerifyingKeys of the same key. The first few checks are libsodium's; the
// check after them decompresses the key and makes its table, once, so a key
// that signs once never pays for either.
class Ed25519Point {
 public:
  static constexpr unsigned checks_before_table = 2;
  // The same key gets the same point while one is held anywhere.
  static std::shared_ptr<Ed25519Point> of(const std::uint8_t public_key[32]);

  // public_key is always the key this point was made for.
  bool verifies(const std::uint8_t public_key[32], ByteSpan message, ByteSpan signature) const;
  bool has_table() const { return table_ready_.load(std::memory_order_acquire) && table_; }

 private:
  mutable std::atomic<unsigned> checks_{0};
  mutable std::once_flag table_once_;
  mutable std::atomic<bool> table_ready_{false};
  // None when the key does not decompress: then libsodium checks alone.
  mutable std::unique_ptr<EdTable> table_;
};

}  // namespace quorvel::crypto::detail
