#pragma once
// Which relays need a door: the relays the networks name for themselves,
// each once, other than the control server's own. Relays are compared by
// host and port alone (the access key after "#" plays no part, nor does the
// case of the host or a default port written out).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::services {

struct RelayKey {
  std::string host;  // ASCII letters in lower case
  std::optional<std::uint16_t> port;
  bool operator==(const RelayKey&) const = default;
};

// Nothing for a text that does not read as a URL.
std::optional<RelayKey> relay_url_key(std::string_view text);

// The networks' relay texts in order (network by network), without those
// that match one of `own` or one taken before; each kept with its access key.
std::vector<std::string> pick_door_relays(std::span<const std::vector<std::string>> networks,
                                          std::span<const std::string> own);

}  // namespace quorvel::services
