#pragma once
// Why a subnet cannot be offered: reserved ranges (the machine itself, one
// cable, many computers at once, unused, IPv4 inside IPv6), a few single
// addresses where cloud providers hand out credentials, and the network's
// own private ranges.

#include <optional>
#include <string>

#include "control/store/networks.hpp"
#include "proto/address.hpp"

namespace quorvel::services {

// "{} cannot be offered: {}", or nothing when it may be offered.
std::optional<std::string> subnet_offer_problem(const proto::Subnet& subnet);

// Whether the subnet lies inside the network's IPv4 /20 or IPv6 /48 of its
// family, or contains it.
bool overlaps_own_ranges(const proto::Subnet& subnet, const store::NetworkRanges& ranges);

}  // namespace quorvel::services
