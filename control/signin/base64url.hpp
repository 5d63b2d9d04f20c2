#pragma once
// Base64 with the URL-safe alphabet and no "=" padding (RFC 4648 section 5):
// the form of ID token parts, PKCE values and the random texts of a sign-in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/bytes.hpp"

namespace quorvel::signin {

std::string base64url_encode(crypto::ByteSpan bytes);
// Refuses padding, other alphabets and a length that no encoding has.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// The text of `bytes` random bytes: 24 bytes give 32 characters, 32 give 43.
Result<std::string> random_token(std::size_t bytes);

}  // namespace quorvel::signin
