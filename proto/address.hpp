#pragma once
// The small address vocabulary that protocols, programs and pages share:
// subnets, the network's private ranges, the private network map a machine
// holds, DNS labels, and port sets.
//
//   Subnet   IpAddr, then the prefix length as one raw byte; checked on read
//   Ranges   v4 (4 raw octets) v6 (16 raw octets)
//   Map      ranges label me peers[] old[] (old read leniently)
//   Peer     id(32) name v4? ports service
//   Ports    count, then (first, last) as u16 varints; normalised on read
//
// A port set is normalised when no range starts at 0, none is reversed, they
// ascend and no two overlap or touch. Every reader of the wire normalises,
// so a decoded set may encode to fewer bytes than were read.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proto/body.hpp"
#include "proto/dns_settings.hpp"
#include "proto/ip_addr.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

// The tunnel device that carries the private network on every machine.
inline constexpr std::string_view private_network_tunnel = "quorvel0";

// ---- port sets ----------------------------------------------------------------

// (first, last), both included.
using PortRange = std::pair<std::uint16_t, std::uint16_t>;

struct Ports {
  std::vector<PortRange> ranges;

  QV_TUPLE(Ports, ranges)
};

// Drops ranges that start at 0 or are reversed, sorts, and joins ranges that
// overlap or touch.
std::vector<PortRange> normalize_port_ranges(std::vector<PortRange> ranges);

// "none" or "" is the empty set, "*" or "all" the whole range, otherwise
// ports and first-last ranges separated by commas. Errors are for the user.
Result<Ports> parse_port_ranges(std::string_view text);

// One port as a user types it: 1 to 65535, one leading "+" allowed.
Result<std::uint16_t> parse_port(std::string_view text);

// "none", "all", or "22,8000-8100"; the set is written as it is.
std::string format_ports(const Ports& ports);

template <>
struct Codec<Ports> {
  static void encode(Writer& w, const Ports& v) { encode_value(w, v.ranges); }
  static Decoded<void> decode(Reader& r, Ports& v) {
    std::vector<PortRange> ranges;
    QV_DECODE_TRY(decode_value(r, ranges));
    v.ranges = normalize_port_ranges(std::move(ranges));
    return {};
  }
};

// ---- fixed-family addresses ---------------------------------------------------

// An address of one family, written as its raw octets (no family index).
struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};

  IpAddr ip() const { return IpAddr::v4(octets); }
  std::string to_string() const { return ip().to_string(); }
  auto operator<=>(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
  std::array<std::uint8_t, 16> octets{};

  IpAddr ip() const { return IpAddr::v6(octets); }
  std::string to_string() const { return ip().to_string(); }
  auto operator<=>(const Ipv6Addr&) const = default;
};

template <>
struct Codec<Ipv4Addr> {
  static void encode(Writer& w, const Ipv4Addr& v) { w.write_raw(v.octets); }
  static Decoded<void> decode(Reader& r, Ipv4Addr& v) { return r.read_raw(v.octets); }
};
template <>
struct Codec<Ipv6Addr> {
  static void encode(Writer& w, const Ipv6Addr& v) { w.write_raw(v.octets); }
  static Decoded<void> decode(Reader& r, Ipv6Addr& v) { return r.read_raw(v.octets); }
};

// ---- subnets --------------------------------------------------------------------

struct Subnet {
  IpAddr address;
  std::uint8_t length = 0;

  // The only way to make a Subnet from parts that were not checked: 8 to 32
  // bits for IPv4, 32 to 128 for IPv6, no address bit set past the prefix.
  static Result<Subnet> make(IpAddr address, std::uint8_t length);
  // "10.1.0.0/16", or "10.1.2.3/32" as well as "10.1.2.3" (a host).
  // Errors: "{} is not a network; write it as 192.168.1.0/24, or as one
  // address", "{} is not a network; its length is a number, as in
  // 192.168.1.0/24", and make()'s.
  static Result<Subnet> parse(std::string_view text);

  // The address and "/" and the length; the address alone for a full length.
  std::string to_string() const;
  bool contains(const IpAddr& ip) const;

  QV_RECORD(Subnet, address, length)
};

// Why `length` does not fit `address`, or nothing when it does.
std::optional<std::string> subnet_problem(const IpAddr& address, std::uint8_t length);

// A subnet that fails its check fails the whole message (as UnknownVariant):
// no Subnet is ever held that the check would refuse.
template <>
struct Codec<Subnet> {
  static void encode(Writer& w, const Subnet& v) { encode_all(w, v.address, v.length); }
  static Decoded<void> decode(Reader& r, Subnet& v) {
    QV_DECODE_TRY(decode_all(r, v.address, v.length));
    if (subnet_problem(v.address, v.length)) return decode_fail(DecodeErrorKind::UnknownVariant);
    return {};
  }
};

// ---- the private network map -----------------------------------------------------

struct Ranges {
  // Base of the network's private IPv4 range.
  Ipv4Addr v4;
  // Its first 6 octets begin every machine's private IPv6 address.
  Ipv6Addr v6;
  QV_RECORD(Ranges, v4, v6)
};

struct Peer {
  EndpointId id{};
  // The machine's DNS label, the first part of its private DNS name.
  std::string name;
  std::optional<Ipv4Addr> v4;
  Ports ports;
  bool service = false;
  QV_RECORD(Peer, id, name, v4, ports, service)
};

struct Map {
  Ranges ranges;
  // The network's DNS label, the middle part of every private DNS name.
  std::string label;
  Peer me;
  std::vector<Peer> peers;
  // Read leniently: a writer older than this field, or one whose list does
  // not read, still gives a usable map.
  std::vector<dns::OldDomain> old;
  QV_RECORD(Map, ranges, label, me, peers, old)
  QV_LENIENT_FROM(4)
};

// The first 6 octets of the network's IPv6 prefix, then the first 10 of the id.
IpAddr private_ipv6(const Ranges& ranges, const EndpointId& id);
// "name.label.quorvel".
std::string private_dns_name(const Map& map, const Peer& peer);

// One row of the machines page: three texts of the page's choosing, the
// machine's tags and addresses, and its device id.
struct MachineRow {
  std::array<std::string, 3> texts;
  std::vector<std::string> tags;
  std::vector<IpAddr> addresses;
  EndpointId id{};
};

// Whether the search text (already trimmed and lower-cased) occurs in the
// row, or, when the map holds the machine, in its private addresses and
// private DNS name; `shown_ipv4` is the private IPv4 address as this
// computer shows the machine, when it has one.
bool machine_matches_search(std::string_view search, const MachineRow& row, const Map* map,
                            const std::optional<IpAddr>& shown_ipv4 = std::nullopt);

// A display name as a DNS label: lower case, runs of other characters as one
// "-", at most 63 bytes; nothing when no letter or digit remains.
std::optional<std::string> dns_label(std::string_view name);
// A network's DNS label when its settings name none: the label of the part
// of its name before the first "@", or "network" when nothing of it remains.
std::string label_from_name(std::string_view name);

}  // namespace quorvel::proto
