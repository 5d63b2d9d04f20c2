#pragma once
// The network's own names, which every machine answers itself from the
// network map: programs here ask the name server address, and the packet
// path answers without any server.
//
//   <machine>.<label>.quorvel   the machine's addresses: its IPv4 address
//                               (moved into the block this computer uses)
//                               first, then its IPv6 address
//   <label>.quorvel             the network's own name, without records
//
// Names under a former label of the network count as under the current one
// until that label's time runs out.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ip/dns.hpp"
#include "proto/address.hpp"

namespace quorvel::daemon {

// The answer for `name` (as read from a question: lower case, no trailing
// dot): the machine's addresses, or no data for the network's own name;
// none when no machine of the network has that name. `here` is the start of
// the IPv4 block the network uses on this computer, when quorvel-net has
// said; without it no IPv4 address is given.
std::optional<quorvel::ip::AddressResult> resolve_network_name(const proto::Map& map,
                                                               const std::optional<proto::Ipv4Addr>& here,
                                                               std::string_view name, std::uint64_t now_ms);

}  // namespace quorvel::daemon
