#pragma once
// The release public key that the control server checks releases with: the
// one of proto/release_signatures.hpp, which every program holds.

#include <string_view>

#include "proto/release_signatures.hpp"

namespace quorvel::updates {

inline constexpr std::string_view default_release_key_hex = proto::release_key_hex;
using proto::parse_release_key;

}  // namespace quorvel::updates
