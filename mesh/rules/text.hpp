#pragma once
// Text rules shared by the rules code: Unicode white space (what people's
// input is trimmed of), ASCII lower case (e-mail addresses and device names
// are compared in it) and byte-wise order.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::mesh::rules {

// Unicode White_Space.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. Bytes that are not
// UTF-8 are kept as they are.
std::string_view trim_space(std::string_view text);

// A to Z become a to z; every other byte stays.
std::string ascii_lower(std::string_view text);

// The text trimmed and in lower case: how e-mail addresses are compared.
std::string normal_address(std::string_view text);

// Decodes one UTF-8 code point at `pos`; a byte that starts no valid
// sequence is returned as itself with a length of 1.
char32_t next_code_point(std::string_view text, std::size_t pos, std::size_t& length);

}  // namespace quorvel::mesh::rules
