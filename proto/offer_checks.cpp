/*
 * Judges addresses and ranges by prefix: cut_address clears the bits past a length, and what is
 * left is compared with the base of a table entry. A subnet is held against the reserved table
 * first and, when it is one address, against the single-address rules too. An exit destination
 * meets those single-address rules first and then a table of its own. The tables are text, parsed
 * once on first use, and position i of a parsed array belongs to entry i of its table.
 */
#include "proto/offer_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::proto {

namespace {

constexpr std::string_view machine = "its addresses stand for the machine itself";
constexpr std::string_view link = "link-local addresses only count on one cable";
constexpr std::string_view many = "its addresses stand for many computers at once";
constexpr std::string_view unused = "its addresses are not in use";
constexpr std::string_view mapped = "its addresses stand for IPv4 addresses; offer those";
constexpr std::string_view cloud = "cloud providers hand out credentials there";

// A prefix and the reason it is refused. The bits of `address` past `length` must be zero, because
// the checks on `reserved` cut only the other side before comparing.
struct Reserved {
  std::string_view address;
  std::uint8_t length;
  std::string_view reason;
};

// The first entry that applies gives the reason, so the order matters.
constexpr std::array<Reserved, 13> reserved{{
    {"0.0.0.0", 8, machine},  {"127.0.0.0", 8, machine}, {"169.254.0.0", 16, link}, {"224.0.0.0", 4, many},
    {"240.0.0.0", 4, unused}, {"::", 8, mapped},         {"2001::", 32, mapped},    {"2002::", 16, mapped},
    {"fe80::", 10, link},     {"fec0::", 10, link},      {"ff00::", 8, many},       {"100::", 8, unused},
    {"5f00::", 16, unused},
}};

constexpr std::array<std::string_view, 6> cloud_addresses{"168.63.129.16", "192.0.0.192",   "100.100.100.200",
                                                          "fd00:ec2::23",  "fd00:ec2::254", "fd20:ce::254"};

// Dereferences without a check, so use it only on the constant tables, whose texts must all parse.
IpAddr parsed(std::string_view text) { return *IpAddr::parse(text); }

// A table's addresses, read once: the forwarder checks every packet.
template <std::size_t N>
std::array<IpAddr, N> parsed_all(const std::array<std::string_view, N>& texts) {
  std::array<IpAddr, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = parsed(texts[i]);
  return out;
}
template <std::size_t N>
std::array<IpAddr, N> parsed_all(const std::array<Reserved, N>& table) {
  std::array<IpAddr, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = parsed(table[i].address);
  return out;
}

const std::array<IpAddr, reserved.size()>& reserved_addresses() {
  static const auto addresses = parsed_all(reserved);
  return addresses;
}

}  // namespace

IpAddr cut_address(const IpAddr& address, unsigned bits) {
  std::array<std::uint8_t, 16> out{};
  const auto octets = address.octets();
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const unsigned start = static_cast<unsigned>(i) * 8;
    if (start >= bits) break;
    out[i] = bits - start >= 8 ? octets[i] : static_cast<std::uint8_t>(octets[i] & (0xFF << (8 - (bits - start))));
  }
  return address.is_v4() ? IpAddr::v4({out[0], out[1], out[2], out[3]}) : IpAddr::v6(out);
}

std::optional<std::string_view> single_address_problem(const IpAddr& a) {
  static const auto clouds = parsed_all(cloud_addresses);
  if (std::find(clouds.begin(), clouds.end(), a) != clouds.end()) return cloud;
  if (a.is_v4()) {
    const auto o = a.v4_octets();
    // These tests repeat the IPv4 entries of `reserved`, so a change to one must be made in both.
    if (o[0] == 0 || o[0] == 127) return machine;
    if (o[0] == 169 && o[1] == 254) return link;
    if (o[0] >= 224 && o[0] <= 239) return many;
    if (o[0] >= 240) return unused;
    return std::nullopt;
  }
  const auto& o = a.v6_octets();
  // This runs before the table, so fe80:: on its own gives the machine reason, while fe80::1 gives
  // the link-local one.
  if (std::all_of(o.begin() + 8, o.end(), [](std::uint8_t b) { return b == 0; })) return machine;
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    const IpAddr& ea = reserved_addresses()[i];
    if (ea.is_v6() && cut_address(a, reserved[i].length) == ea) return reserved[i].reason;
  }
  return std::nullopt;
}

Result<Subnet> subnet_offer_problem(const Subnet& subnet) {
  const IpAddr& a = subnet.address;
  const unsigned width = a.is_v4() ? 32 : 128;
  const unsigned l = subnet.length;
  std::optional<std::string_view> reason;
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    const Reserved& e = reserved[i];
    const IpAddr& ea = reserved_addresses()[i];
    if (ea.is_v4() != a.is_v4()) continue;
    // The range lies inside the entry, or the entry inside the range.
    const bool applies = e.length < l ? cut_address(a, e.length) == ea : cut_address(ea, l) == a;
    if (applies) {
      reason = e.reason;
      break;
    }
  }
  // Only a /32 or /128 comes here, for the cloud addresses and the IPv6 zero-ending rule that the
  // table lacks.
  if (!reason && l == width) reason = single_address_problem(a);
  if (!reason) return subnet;
  return fail(fmt::format("{} cannot be offered: {}", subnet.to_string(), *reason));
}

bool overlaps_own_ranges(const Subnet& subnet, const Ranges& ranges) {
  const IpAddr& a = subnet.address;
  const IpAddr own = a.is_v4() ? ranges.v4.ip() : ranges.v6.ip();
  // The shorter length decides: a /8 is compared on 8 bits, an IPv4 /24 on only 20.
  const unsigned bits = std::min<unsigned>(subnet.length, a.is_v4() ? 20 : 48);
  return cut_address(a, bits) == cut_address(own, bits);
}

namespace {

constexpr std::string_view local_reason =
    "it is in a local network, which an exit does not lead to unless it is an approved subnet";
constexpr std::string_view not_internet = "it is not an address on the internet";

constexpr std::array<Reserved, 12> exit_table{{
    {"10.0.0.0", 8, local_reason},
    {"172.16.0.0", 12, local_reason},
    {"192.168.0.0", 16, local_reason},
    {"100.64.0.0", 10, local_reason},
    {"192.0.0.0", 24, not_internet},
    {"192.0.2.0", 24, not_internet},
    {"198.18.0.0", 15, not_internet},
    {"198.51.100.0", 24, not_internet},
    {"203.0.113.0", 24, not_internet},
    {"fc00::", 7, local_reason},
    {"2001:db8::", 32, not_internet},
    {"3fff::", 20, not_internet},
}};

}  // namespace

std::optional<std::string> exit_destination_problem(const IpAddr& address) {
  if (auto problem = single_address_problem(address)) return std::string(*problem);
  static const auto bases = parsed_all(exit_table);
  for (std::size_t i = 0; i < exit_table.size(); ++i) {
    const Reserved& range = exit_table[i];
    if (bases[i].is_v4() == address.is_v4() &&
        cut_address(address, range.length) == cut_address(bases[i], range.length)) {
      return std::string(range.reason);
    }
  }
  // Only 2000::/3, first octet 0x20 to 0x3F, passes. Testing it after the table keeps the local
  // network reason for fc00::/7.
  if (address.is_v6() && (address.v6_octets()[0] < 0x20 || address.v6_octets()[0] > 0x3F)) {
    return std::string(not_internet);
  }
  return std::nullopt;
}

}  // namespace quorvel::proto
