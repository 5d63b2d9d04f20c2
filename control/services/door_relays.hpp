#pragma once
// Which relays need a door: every relay through which devices may reach the
// control plane, each once, other than the one the control server's own
// endpoint is in at. Relays are compared by host and port alone (the access
// key after "#" plays no part, nor does the case of the host or a default
// port written out).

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

// The networks' relay texts in order (network by network), then the control
// server's own (`own`), each relay once and kept with its access key; a text
// without a key gives way to a later one of the same relay that has one.
// Left out is the relay of `home`, the control server's endpoint's home
// relay; before the endpoint was in at any relay (no `home`) all of `own`
// are left out, since the endpoint is trying each of them and a door there
// would push it out: a relay keeps one connection per endpoint id.
std::vector<std::string> pick_door_relays(std::span<const std::vector<std::string>> networks,
                                          std::span<const std::string> own, const std::optional<std::string>& home);

}  // namespace quorvel::services
