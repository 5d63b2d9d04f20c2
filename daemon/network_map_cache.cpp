/*
 * Reads the saved map back and gives it out only when the id in front of it matches.
 */
#include "daemon/network_map_cache.hpp"

#include <algorithm>

#include "base/private_file.hpp"
#include "proto/body.hpp"

namespace quorvel::daemon {

std::optional<proto::Map> read_network_map(const std::filesystem::path& state_dir, const proto::EndpointId& control) {
  auto bytes = read_file(state_dir / network_map_file);
  // The size test must come first: std::equal would read past the end of a shorter file.
  if (!bytes || bytes->size() < control.size() || !std::equal(control.begin(), control.end(), bytes->begin()))
    return std::nullopt;
  auto map = proto::decode_body<proto::Map>(std::span(*bytes).subspan(control.size()));
  if (!map) return std::nullopt;
  return std::move(*map);
}

}  // namespace quorvel::daemon
