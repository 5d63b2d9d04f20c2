/*
 * Sorts a machine's addresses into public and local ones, and turns its private IPv4 address into
 * the one that programs on this computer use. IPv4 work is done on 32-bit numbers, so ranges are
 * compared by shifting or masking, and IPv6-mapped addresses are turned into IPv4 before they are
 * judged. machine_ipv4 looks the machine up in the map, ipv4_here decides whether the local
 * service runs for that same network, and ipv4_of_service does the move.
 */
#include "desktop/machines/addresses.hpp"
#include "desktop/machines/network_map.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "desktop/ui/texts.hpp"
#include "mesh/control/service_pipe.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::desktop {

namespace {

std::uint32_t v4_number(const std::array<std::uint8_t, 4>& o) {
  return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

proto::Ipv4Addr v4_of(std::uint32_t n) {
  return proto::Ipv4Addr{{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}};
}

// ::ffff:a.b.c.d as a.b.c.d; any other address as it is.
proto::IpAddr unmapped(const proto::IpAddr& address) {
  if (address.is_v4()) return address;
  const auto& o = address.v6_octets();
  const bool mapped =
      std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; }) && o[10] == 0xFF && o[11] == 0xFF;
  if (!mapped) return address;
  return proto::IpAddr::v4({o[12], o[13], o[14], o[15]});
}

// A range given by its lowest address and its prefix length. bits must stay from 1 to 32:
// is_public_ip shifts by 32 - bits, and a shift of a 32-bit number by 32 is undefined.
struct V4Block {
  std::uint32_t base;
  unsigned bits;
};

// Not routed on the internet; everything from 224.0.0.0 on is left out too.
constexpr V4Block not_public_v4[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
    {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
};

// The address behind a direct address text: a socket address, or a bare
// address as older agents wrote them.
std::optional<proto::IpAddr> address_of(const std::string& text) {
  if (auto socket = proto::SocketAddr::parse(text)) return socket->ip;
  return proto::IpAddr::parse(text);
}

}  // namespace

bool is_public_ip(const proto::IpAddr& given) {
  const proto::IpAddr address = unmapped(given);
  if (address.is_v4()) {
    const std::uint32_t n = v4_number(address.v4_octets());
    if (n >= 0xE0000000) return false;
    return std::none_of(std::begin(not_public_v4), std::end(not_public_v4),
                        [&](const V4Block& b) { return (n >> (32 - b.bits)) == (b.base >> (32 - b.bits)); });
  }
  const auto& o = address.v6_octets();
  // The mask keeps the top three bits, so first octets 0x20 to 0x3F pass; ::1, fc00::/7 and
  // fe80::/10 all fail here.
  if ((o[0] & 0xE0) != 0x20) return false;
  return !(o[0] == 0x20 && o[1] == 0x01 && o[2] == 0x0D && o[3] == 0xB8);
}

std::vector<proto::IpAddr> public_addresses(std::span<const std::string> direct) {
  std::vector<proto::IpAddr> out;
  for (const auto& text : direct) {
    const auto socket = proto::SocketAddr::parse(text);
    // A bare address without a port is skipped here, whereas suggested_network_behind also reads
    // those through address_of.
    if (!socket) continue;
    const proto::IpAddr address = unmapped(socket->ip);
    if (is_public_ip(address) && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  std::sort(out.begin(), out.end());
  return out;
}

proto::MachineRow machine_search_row(const proto::Device& machine) {
  proto::MachineRow row{{lower(machine.name), lower(machine.info.hostname), lower(machine.info.os)},
                        {},
                        public_addresses(machine.addrs.direct),
                        machine.id};
  for (const auto& tag : machine.tags) row.tags.push_back(lower(tag));
  return row;
}

MachineIpv4 ipv4_of_service(const mesh::ServiceStatus& service, proto::Ipv4Addr address) {
  MachineIpv4 out{address, false};
  if (!service.map_ipv4 || !service.here) return out;
  const std::uint32_t base = v4_number(service.map_ipv4->octets) & ~0xFFFu;
  const std::uint32_t local = v4_number(service.here->octets);
  if (local == base) return out;
  out.translated = true;
  const std::uint32_t n = v4_number(address.octets);
  if ((n & ~0xFFFu) == base) out.address = v4_of(local + (n - base));
  return out;
}

MachineIpv4 ipv4_here(const proto::Map& map, const std::optional<std::string>& network_id,
                      const mesh::ServiceStatus* service, proto::Ipv4Addr address) {
  MachineIpv4 out{address, false};
  // This is compared with the service's masked address below, so the two match only if the map's
  // range starts on a /20 boundary.
  const std::uint32_t base = v4_number(map.ranges.v4.octets);
  // The service's own address in the map tells which range it runs for.
  const bool same_network = service && service->on && network_id && service->member &&
                            service->member->network == *network_id && service->map_ipv4 &&
                            (v4_number(service->map_ipv4->octets) & ~0xFFFu) == base;
  // If a single condition fails, the address comes back unchanged and not marked as translated.
  return same_network ? ipv4_of_service(*service, address) : out;
}

std::optional<MachineIpv4> machine_ipv4(const proto::Map* map, const std::optional<std::string>& network_id,
                                        const mesh::ServiceStatus* service, const proto::EndpointId& machine) {
  if (!map) return std::nullopt;
  const proto::Peer* peer = map_entry(*map, machine);
  // A machine that the map doesn't list and one listed without an IPv4 address both give no
  // result.
  if (!peer || !peer->v4) return std::nullopt;
  return ipv4_here(*map, network_id, service, *peer->v4);
}

std::optional<proto::Subnet> local_network_suggestion(const proto::IpAddr& address) {
  if (!address.is_v4()) return std::nullopt;
  auto o = address.v4_octets();
  o[3] = 0;
  auto network = proto::Subnet::make(proto::IpAddr::v4(o), 24);
  if (!network || !proto::subnet_offer_problem(*network)) return std::nullopt;
  return *network;
}

std::optional<proto::Subnet> suggested_network_behind(std::span<const std::string> direct) {
  std::optional<proto::Subnet> chosen;
  bool chosen_is_172 = false;
  for (const auto& text : direct) {
    const auto read = address_of(text);
    if (!read) continue;
    const proto::IpAddr address = unmapped(*read);
    if (!address.is_v4() || is_public_ip(address)) continue;
    const auto network = local_network_suggestion(address);
    if (!network) continue;
    const bool is_172 = address.v4_octets()[0] == 172;
    if (!chosen || (chosen_is_172 && !is_172)) {
      chosen = network;
      chosen_is_172 = is_172;
    }
  }
  return chosen;
}

}  // namespace quorvel::desktop
