#pragma once
// The release public key: the ed25519 key whose signatures make a file a
// release of Quorvel. Every program that checks releases must hold the same
// key, so this is the one place where its value lives. Its secret half is
// never in the tree: `quorvel-control update new-key` makes a pair, and the
// makers of the desktop application keep the secret.

#include <string_view>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::updates {

// 64 lower-case hexadecimal digits, two per byte in byte order.
inline constexpr std::string_view default_release_key_hex =
    "2febb226dae62ac7e939caab054816b0eac86ee289878c496a2d4711a590c654";

// Reads a release public key from its 64 hexadecimal digits. Errors:
// "the release key {} is not 64 hexadecimal digits" and "the release key {}
// is not an ed25519 public key".
Result<crypto::EndpointId> parse_release_key(std::string_view hex);

}  // namespace quorvel::updates
