#pragma once
// IP networks as the helper keeps them in its journal and writes them into
// firewall sets: an address and a prefix length of any size (0 included),
// unlike a Subnet of the protocols.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/address.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::net {

struct IpNetwork {
  proto::IpAddr address;
  std::uint8_t prefix = 0;

  static IpNetwork of(const proto::Subnet& subnet) { return {subnet.address, subnet.length}; }
  static IpNetwork host(const proto::IpAddr& address) {
    return {address, static_cast<std::uint8_t>(address.is_v4() ? 32 : 128)};
  }
  std::uint8_t full_length() const { return address.is_v4() ? 32 : 128; }
  // The bare address for a full length, else address "/" prefix.
  std::string to_string() const;
  // The network's first address (bits past the prefix cleared).
  proto::IpAddr first() const;
  bool contains(const proto::IpAddr& ip) const;
  // Whether this network covers all of `other`.
  bool covers(const IpNetwork& other) const;

  bool operator==(const IpNetwork&) const = default;
};

// "10.1.0.0/16", "fd00::/8" or a bare address; a prefix past the family's
// length is refused.
std::optional<IpNetwork> parse_network(std::string_view text);

// The list without the networks that another entry covers: a network inside
// a larger one goes, and of equal ones only the first stays; families never
// affect each other; the order of what stays is kept.
std::vector<IpNetwork> drop_covered_networks(const std::vector<IpNetwork>& networks);

}  // namespace quorvel::net
