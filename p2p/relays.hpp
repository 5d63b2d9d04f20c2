#pragma once
// Which relays an endpoint is given: the relay mode of a network's
// membership, the list of relays in use, and the control plane's addresses
// that go into the endpoint's address book. Pure functions; the texts are
// read with parse_relay_address (relay/relay_address.hpp), whose messages
// never show an access key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay/relay_address.hpp"
#include "proto/toml_records.hpp"

namespace quorvel::p2p {

// One entry per relay URL, ordered by URL; of two entries with one URL the
// later counts.
using RelayMap = std::map<std::string, relay::RelaySetting>;
RelayMap relay_map(const std::vector<relay::RelaySetting>& entries);

// The relays of this system when a network names none. There are no public
// ones: the list is empty unless a program configures it.
RelayMap default_relay_map();

enum class RelayModeByte : std::uint8_t { own = 0, own_with_fallback = 1, defaults = 2, none = 4 };

struct RelayMode {
  bool defaults = false;  // take default_relay_map()
  RelayMap map;           // otherwise exactly these
};
// Byte 2: the defaults (the texts are not read); 0 and 1: the texts' relays
// (the first bad text's error); 4: no relays at all.
Result<RelayMode> relay_mode(std::uint8_t mode, const std::vector<std::string>& texts);

// The URLs in use: the map's, then the fallback texts' (their errors are
// returned), then the control plane's relay texts that read as relay URLs
// (others are skipped); each URL once, where it first appears.
Result<std::vector<std::string>> relay_config(const RelayMap& map, const std::vector<std::string>& fallback,
                                              const std::optional<std::vector<std::string>>& control_relays);

// The control plane's addresses for the address book: all of them, unless
// the network has relays of its own and the control plane names others as
// well; then only the network's own relays, and no direct address.
proto::DeviceAddrs control_lookup_addrs(const proto::Membership& membership);

// The IPv4 addresses (ports dropped) of the port-mapped ones among the
// endpoint's direct addresses, ascending, each once.
std::vector<proto::IpAddr> portmapped_ipv4_addrs(const std::vector<DirectAddr>& direct);

}  // namespace quorvel::p2p
