#pragma once
// XChaCha20-Poly1305 (IETF form, libsodium): 32-byte keys, 24-byte nonces,
// 16-byte tags appended to the cipher text. The nonce is long enough to be
// chosen at random for every message.

#include <array>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "crypto/bytes.hpp"

namespace quorvel::crypto {

using AeadKey = std::array<std::uint8_t, 32>;
using AeadNonce = std::array<std::uint8_t, 24>;
inline constexpr std::size_t aead_tag_bytes = 16;

std::vector<std::uint8_t> aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteSpan associated,
                                    ByteSpan plain);
// Fails with "the sealed data was changed or is for another key" when the tag
// does not match.
Result<std::vector<std::uint8_t>> aead_open(const AeadKey& key, const AeadNonce& nonce, ByteSpan associated,
                                            ByteSpan sealed);

}  // namespace quorvel::crypto
