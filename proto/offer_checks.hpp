#pragma once
// Why an address range cannot be offered as a subnet behind a machine: it
// stands for the machine itself, counts on one cable only, stands for many
// computers at once, is not in use or carries IPv4 inside IPv6; and a few
// single addresses where cloud providers hand out credentials. Every program
// carries this one check so that all give the same sentence.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/address.hpp"

namespace quorvel::proto {

// The subnet unchanged, or "{subnet} cannot be offered: {reason}".
Result<Subnet> subnet_offer_problem(const Subnet& subnet);
// Why this one address cannot be offered, or nothing.
std::optional<std::string_view> single_address_problem(const IpAddr& address);

// Why a conversation to this address may not leave through an exit, or
// nothing when it may: the single-address reasons first, then "it is in a
// local network, which an exit does not lead to unless it is an approved
// subnet" or "it is not an address on the internet".
std::optional<std::string> exit_destination_problem(const IpAddr& address);

// Whether the subnet and the network's IPv4 /20 or IPv6 /48 of its family overlap.
bool overlaps_own_ranges(const Subnet& subnet, const Ranges& ranges);
// The first `bits` bits of `address`, the rest cleared.
IpAddr cut_address(const IpAddr& address, unsigned bits);

}  // namespace quorvel::proto
