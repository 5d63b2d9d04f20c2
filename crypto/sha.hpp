#pragma once
// SHA-256 and SHA-1 (OpenSSL). SHA-1 only where an outside format demands it.

#include <array>
#include <cstdint>
#include <memory>

#include "crypto/bytes.hpp"

namespace quorvel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(ByteSpan bytes);
Sha1Digest sha1(ByteSpan bytes);

// SHA-256 over data that arrives in pieces (files, streams).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(ByteSpan bytes);
  // Ends this hash; the hasher starts afresh afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::crypto
