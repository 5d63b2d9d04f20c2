/*
 * Compares a trimmed, lower-cased copy with the two known words, so " Stable " gives Stable while
 * "beta" or an empty text gives nullopt.
 */
#include "control/store/update_channel.hpp"

#include "mesh/rules/text.hpp"

namespace quorvel::store {

std::optional<proto::UpdateChannel> parse_update_channel(std::string_view text) {
  const std::string word = mesh::rules::ascii_lower(mesh::rules::trim_space(text));
  if (word == "dev") return proto::UpdateChannel::Dev;
  if (word == "stable") return proto::UpdateChannel::Stable;
  return std::nullopt;
}

}  // namespace quorvel::store
