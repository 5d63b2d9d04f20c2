/*
 * Answers a name question from the map alone: a former network label is first rewritten to the
 * current one, then what stands before the domain is looked up as a machine name. The caller
 * passes the map, the local block and the time, so nothing is kept between calls.
 */
#include "daemon/packets/network_names.hpp"

#include <string>

namespace quorvel::daemon {
namespace {

constexpr std::string_view top_label = "quorvel";

// Whether `name` is `suffix` or ends with a dot and `suffix`.
bool is_under(std::string_view name, std::string_view suffix) {
  // The dot keeps "myhome.quorvel" from counting as under "home.quorvel".
  if (!name.ends_with(suffix)) return false;
  return name.size() == suffix.size() || name[name.size() - suffix.size() - 1] == '.';
}

std::uint32_t to_u32(const proto::Ipv4Addr& a) {
  return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) | (std::uint32_t{a.octets[2]} << 8) |
         a.octets[3];
}

proto::Ipv4Addr from_u32(std::uint32_t v) {
  return {{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
           static_cast<std::uint8_t>(v)}};
}

// The machine's IPv4 address as programs on this computer reach it: the
// network's /20 may sit at another block here, and the machine's number
// keeps its place in it.
proto::Ipv4Addr as_seen_here(const proto::Ipv4Addr& address, const proto::Ipv4Addr& range,
                             const proto::Ipv4Addr& here) {
  const std::uint32_t a = to_u32(address);
  const std::uint32_t r = to_u32(range);
  if ((a & ~std::uint32_t{0xFFF}) != r) return address;
  return from_u32(a - r + to_u32(here));
}

// This machine wins over a peer of the same name, then the first peer listed. The pointer is into
// `map`.
const proto::Peer* machine_named(const proto::Map& map, std::string_view label) {
  if (map.me.name == label) return &map.me;
  for (const auto& peer : map.peers)
    if (peer.name == label) return &peer;
  return nullptr;
}

}  // namespace

std::optional<quorvel::ip::AddressResult> resolve_network_name(const proto::Map& map,
                                                               const std::optional<proto::Ipv4Addr>& here,
                                                               std::string_view asked, std::uint64_t now_ms) {
  const std::string domain = map.label + "." + std::string(top_label);
  std::string name(asked);
  for (const auto& old : map.old) {
    if (old.until_ms <= now_ms) continue;
    const std::string former = old.label + "." + std::string(top_label);
    if (!is_under(name, former)) continue;
    // What precedes the former domain keeps its dot: with "home" renamed to "lab",
    // "nas.home.quorvel" becomes "nas.lab.quorvel", and bare "home.quorvel" becomes the network's
    // own name.
    name = name.substr(0, name.size() - former.size()) + domain;
    break;
  }
  if (name == domain) return quorvel::ip::AddressResult(quorvel::ip::NoData{});
  if (name.size() <= domain.size() || !is_under(name, domain)) return std::nullopt;
  // The whole rest is the label, so "a.nas" does not find machine "nas".
  const std::string_view label = std::string_view(name).substr(0, name.size() - domain.size() - 1);
  const proto::Peer* machine = machine_named(map, label);
  if (!machine) return std::nullopt;
  std::vector<proto::IpAddr> addresses;
  if (here && machine->v4) addresses.push_back(as_seen_here(*machine->v4, map.ranges.v4, *here).ip());
  addresses.push_back(proto::private_ipv6(map.ranges, machine->id));
  return quorvel::ip::AddressResult(std::move(addresses));
}

}  // namespace quorvel::daemon
