#pragma once
// Text rules shared by the rules code: Unicode white space (what people's
// input is trimmed of), ASCII lower case (e-mail addresses and device names
// are compared in it) and byte-wise order.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/code_points.hpp"

namespace quorvel::mesh::rules {

// Unicode White_Space, trimming of it and UTF-8 decoding live in
// base/code_points.hpp, for the parsers below the rules too.
using quorvel::is_unicode_space;using quorvel::trim_space;

// A to Z become a to z; every other byte stays.
std::string ascii_lower(std::string_view text);

// The text trimmed and in lower case: how e-mail addresses are compared.
std::string normal_address(std::string_view text);

}  // namespace quorvel::mesh::rules
