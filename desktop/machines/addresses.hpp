#pragma once
// The addresses under which the pages show a machine: its private IPv4
// address as this computer reaches it, the public ones among the direct
// addresses it reports, and the local network that a machine may offer.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/address.hpp"

namespace quorvel::mesh {
struct ServiceStatus;
}

namespace quorvel::desktop {

// Publicly routable: outside the private, shared, loopback, link-local,
// documentation, benchmark and multicast ranges; ::ffff:a.b.c.d is judged
// as a.b.c.d, and other IPv6 only inside 2000::/3 and outside 2001:db8::/32.
bool is_public_ip(const proto::IpAddr& address);

// The public IP addresses among direct socket addresses ("203.0.113.7:41641",
// "[2a00::1]:41641"): unreadable texts skipped, mapped IPv6 made IPv4, each
// once, IPv4 first, then by their bytes.
std::vector<proto::IpAddr> public_addresses(std::span<const std::string> direct);

// The machine as the Machines page's search reads it: its name, host name
// and system in lower case, its tags, and its public addresses.
proto::MachineRow machine_search_row(const proto::Device& machine);

struct MachineIpv4 {
  proto::Ipv4Addr address;
  // This computer's private network uses a range of its own for the
  // network's (the network's range is taken here), and the address was read
  // in its terms.
  bool translated = false;
  bool operator==(const MachineIpv4&) const = default;
};

// An IPv4 address of the network `map` is of, as programs of this computer
// reach it: moved into this computer's own range when the network service
// here uses one in place of the network's (another program holds that).
MachineIpv4 ipv4_here(const proto::Map& map, const std::optional<std::string>& network_id,
                      const mesh::ServiceStatus* service, proto::Ipv4Addr address);

// An IPv4 address of the network as programs of this computer reach it,
// from the network service's status alone: its network's range and the
// local range it moved to (another program holds the network's here).
MachineIpv4 ipv4_of_service(const mesh::ServiceStatus& service, proto::Ipv4Addr address);

// The machine's private IPv4 address as programs of this computer reach it;
// `network_id` the network's id in hex; `service` the network service's
// status here, when it answered.
std::optional<MachineIpv4> machine_ipv4(const proto::Map* map, const std::optional<std::string>& network_id,
                                        const mesh::ServiceStatus* service, const proto::EndpointId& machine);

// The /24 network of an IPv4 address (a.b.c.0/24) when it can be offered.
std::optional<proto::Subnet> local_network_suggestion(const proto::IpAddr& address);

// The network that the form for a network behind a machine starts from:
// the /24 of the first of the machine's own private IPv4 addresses whose
// /24 can be offered, a 172.x one giving way to a later one of another kind
// (container bridges are mostly there).
std::optional<proto::Subnet> suggested_network_behind(std::span<const std::string> direct);

}  // namespace quorvel::desktop
