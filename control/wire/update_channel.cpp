/*
 * Reads an update channel from text and derives one 32-byte value from another, keeping no state
 * between calls.
 */
#include "control/wire/update_channel.hpp"

#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::wire {

std::optional<proto::UpdateChannel> parse_update_channel(std::string_view text) {
  // " Dev " becomes "dev" here, so the comparisons below can be exact.
  const std::string word = mesh::rules::ascii_lower(mesh::rules::trim_space(text));
  if (word == "dev") return proto::UpdateChannel::Dev;
  if (word == "stable") return proto::UpdateChannel::Stable;
  return std::nullopt;
}

std::array<std::uint8_t, 32> console_secret(const std::array<std::uint8_t, 32>& value) {
  return crypto::derive_key(crypto::contexts::console_secret_hash, value);
}

}  // namespace quorvel::wire
