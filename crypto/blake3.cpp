/*
 * Wraps the C library's hasher, which lives inside the raw bytes of state_. The default
 * constructor creates it there, keyed() and deriving_key() then initialise it again in their own
 * mode, and the other methods reach it through as_hasher(). The one-shot functions at the end send
 * a temporary hasher through the same steps.
 */
#include "crypto/blake3.hpp"

#include <blake3.h>

#include <cstring>
#include <new>
#include <string>

namespace quorvel::crypto {
namespace {

// The 1920 is repeated in the header and in both as_hasher() signatures, so a larger size has to
// be set in each of them.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher::state_ is too small for this BLAKE3 version");
static_assert(alignof(blake3_hasher) <= 16);

// A pointer to the byte array does not formally point to the object created in it; std::launder
// gives one that does.
blake3_hasher* as_hasher(std::array<std::byte, 1920>& s) {
  return std::launder(reinterpret_cast<blake3_hasher*>(s.data()));
}
const blake3_hasher* as_hasher(const std::array<std::byte, 1920>& s) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(s.data()));
}

}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_.data()) blake3_hasher); }

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  Blake3Hasher h;
  blake3_hasher_init_keyed(as_hasher(h.state_), key.data());
  return h;
}

Blake3Hasher Blake3Hasher::deriving_key(std::string_view context) {
  Blake3Hasher h;
  // The raw form takes a length, so the context needs no terminating NUL.
  blake3_hasher_init_derive_key_raw(as_hasher(h.state_), context.data(), context.size());
  return h;
}

// blake3_hasher is plain data, so copies are byte copies.
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) : state_(other.state_) {}
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  state_ = other.state_;
  return *this;
}

// The state holds the key of a keyed hasher.
Blake3Hasher::~Blake3Hasher() { wipe({reinterpret_cast<std::uint8_t*>(state_.data()), state_.size()}); }

Blake3Hasher& Blake3Hasher::update(ByteSpan bytes) {
  blake3_hasher_update(as_hasher(state_), bytes.data(), bytes.size());
  return *this;
}

Hash Blake3Hasher::finish() const {
  Hash out;
  blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
  return out;
}

void Blake3Hasher::finish_xof(MutableByteSpan out, std::uint64_t seek) const {
  blake3_hasher_finalize_seek(as_hasher(state_), seek, out.data(), out.size());
}

void Blake3Hasher::reset() { blake3_hasher_reset(as_hasher(state_)); }

Hash blake3(ByteSpan bytes) { return Blake3Hasher().update(bytes).finish(); }
Hash blake3_keyed(const Blake3Key& key, ByteSpan bytes) { return Blake3Hasher::keyed(key).update(bytes).finish(); }
Hash derive_key(std::string_view context, ByteSpan bytes) {
  return Blake3Hasher::deriving_key(context).update(bytes).finish();
}

}  // namespace quorvel::crypto
