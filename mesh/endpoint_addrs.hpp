#pragma once
// What the peer endpoint is told about the devices it may reach: one address
// entry per device, its endpoint id and the set of its relay URLs and direct
// socket addresses, made from the devices' DeviceAddrs. Relay texts may carry
// the relay's access key after "#"; an entry holds the URL without it.

#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "p2p/endpoint.hpp"
#include "proto/ip_addr.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

// Relay URLs order before direct addresses; each kind by its own order.
using TransportAddr = std::variant<RelayUrl, proto::SocketAddr>;

struct AddressEntry {
  proto::EndpointId id{};
  std::set<TransportAddr> addrs;
  bool operator==(const AddressEntry&) const = default;
};

// Adds one entry per device whose id is a valid ed25519 public key and that
// has at least one relay or direct address that parses; texts that do not
// parse are skipped without a word.
void device_address_book(std::span<const proto::Device> devices, std::vector<AddressEntry>& book);

// Tells the endpoint what the entries hold: their direct addresses, and the
// first relay URL of each as that device's home relay (without a key: the
// endpoint uses its own entry's key for a relay of the network).
void add_address_entries(p2p::Endpoint& endpoint, std::span<const AddressEntry> book);

}  // namespace quorvel::mesh
