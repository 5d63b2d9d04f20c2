#pragma once
// BLAKE3 in its three modes (plain, keyed, key derivation) with output of any
// length. The official C implementation does the work, with its SIMD code
// chosen at run time.
//
// "Hash with context" everywhere in the system is derive_key(context, bytes)
// with a text of crypto/contexts.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"

namespace quorvel::crypto {

using Hash = std::array<std::uint8_t, 32>;
using Blake3Key = std::array<std::uint8_t, 32>;

Hash blake3(ByteSpan bytes);
Hash blake3_keyed(const Blake3Key& key, ByteSpan bytes);
Hash derive_key(std::string_view context, ByteSpan bytes);

// Streaming form; finish() may be called any number of times and does not end
// the hasher, so more input may follow.
class Blake3Hasher {
 public:
  Blake3Hasher();
  static Blake3Hasher keyed(const Blake3Key& key);
  static Blake3Hasher deriving_key(std::string_view context);

  Blake3Hasher(const Blake3Hasher&);
  Blake3Hasher& operator=(const Blake3Hasher&);
  ~Blake3Hasher();

  Blake3Hasher& update(ByteSpan bytes);
  Hash finish() const;
  // Extendable output: out.size() bytes of the output stream, starting at
  // byte `seek` of it.
  void finish_xof(MutableByteSpan out, std::uint64_t seek = 0) const;
  // Back to the state after construction (same mode and key).
  void reset();

 private:
  // Holds the C library's hasher (checked against its size in blake3.cpp), so
  // that this header needs none of the C headers.
  alignas(16) std::array<std::byte, 1920> state_;
};

}  // namespace quorvel::crypto
