/*
 * Turns the release key's text into a key, refusing text of the wrong length or with other
 * characters before testing the bytes as an ed25519 public key.
 */
#include "control/updates/release_key.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"

namespace quorvel::updates {

Result<crypto::EndpointId> parse_release_key(std::string_view hex) {
  crypto::EndpointId key{};
  if (hex.size() != 64 || !crypto::from_hex_into(hex, key)) {
    return fail(fmt::format("the release key {} is not 64 hexadecimal digits", hex));
  }
  if (!crypto::is_valid_public_key(key))
    return fail(fmt::format("the release key {} is not an ed25519 public key", hex));
  return key;
}

}  // namespace quorvel::updates
