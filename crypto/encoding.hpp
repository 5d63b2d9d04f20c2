#pragma once
// Text forms of bytes: hexadecimal and the unpadded base32 of the RFC 4648
// alphabet. Both are written in lower case. Readers are strict: a base32 text
// whose length no byte string produces, or whose last symbol carries set bits
// beyond the data, is refused, so that every byte string has exactly one text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/bytes.hpp"

namespace quorvel::crypto {

std::string to_hex(ByteSpan bytes);
// Either case; an odd length or a non-hex digit is refused.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);
// Exactly out.size() bytes (2 * out.size() digits) into out.
Result<void> from_hex_into(std::string_view text, MutableByteSpan out);

std::string to_base32(ByteSpan bytes);
// Either case, no padding.
Result<std::vector<std::uint8_t>> from_base32(std::string_view text);

}  // namespace quorvel::crypto
