#include "control/services/subnet_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace quorvel::services {

namespace {

constexpr std::string_view machine = "its addresses stand for the machine itself";
constexpr std::string_view link = "link-local addresses only count on one cable";
constexpr std::string_view many = "its addresses stand for many computers at once";
constexpr std::string_view unused = "its addresses are not in use";
constexpr std::string_view mapped = "its addresses stand for IPv4 addresses; offer those";
constexpr std::string_view cloud = "cloud providers hand out credentials there";

struct Reserved {
  std::string_view address;
  std::uint8_t length;
  std::string_view reason;
};

constexpr std::array<Reserved, 13> reserved{{
    {"0.0.0.0", 8, machine},   {"127.0.0.0", 8, machine}, {"169.254.0.0", 16, link}, {"224.0.0.0", 4, many},
    {"240.0.0.0", 4, unused},  {"::", 8, mapped},         {"2001::", 32, mapped},    {"2002::", 16, mapped},
    {"fe80::", 10, link},      {"fec0::", 10, link},      {"ff00::", 8, many},       {"100::", 8, unused},
    {"5f00::", 16, unused},
}};

constexpr std::array<std::string_view, 6> cloud_addresses{"168.63.129.16", "192.0.0.192", "100.100.100.200",
                                                          "fd00:ec2::23", "fd00:ec2::254", "fd20:ce::254"};

std::vector<std::uint8_t> cut(std::span<const std::uint8_t> bytes, unsigned bits) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned start = static_cast<unsigned>(i) * 8;
    if (start >= bits) {
      out[i] = 0;
    } else if (bits - start < 8) {
      out[i] &= static_cast<std::uint8_t>(0xFF << (8 - (bits - start)));
    }
  }
  return out;
}

std::optional<std::string_view> single_address_problem(const proto::IpAddr& a) {
  for (auto text : cloud_addresses) {
    if (proto::IpAddr::parse(text) == a) return cloud;
  }
  if (a.is_v4()) {
    const auto o = a.v4_octets();
    if (o[0] == 0 || o[0] == 127) return machine;
    if (o[0] == 169 && o[1] == 254) return link;
    if (o[0] >= 224 && o[0] <= 239) return many;
    if (o[0] >= 240) return unused;
    return std::nullopt;
  }
  const auto& o = a.v6_octets();
  if (std::all_of(o.begin() + 8, o.end(), [](std::uint8_t b) { return b == 0; })) return machine;
  for (const auto& e : reserved) {
    const auto ea = *proto::IpAddr::parse(e.address);
    if (!ea.is_v6()) continue;
    if (cut(a.octets(), e.length) == cut(ea.octets(), 128)) return e.reason;
  }
  return std::nullopt;
}

bool same_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned bits) {
  return cut(a, bits) == cut(b, bits);
}

}  // namespace

std::optional<std::string> subnet_offer_problem(const proto::Subnet& subnet) {
  const auto& a = subnet.address;
  const unsigned width = a.is_v4() ? 32 : 128;
  const unsigned l = subnet.length;
  std::optional<std::string_view> reason;
  for (const auto& e : reserved) {
    const auto ea = *proto::IpAddr::parse(e.address);
    if (ea.is_v4() != a.is_v4()) continue;
    const bool applies = e.length < l ? same_prefix(a.octets(), ea.octets(), e.length)
                                      : cut(ea.octets(), l) == cut(a.octets(), width);
    if (applies) {
      reason = e.reason;
      break;
    }
  }
  if (!reason && l == width) reason = single_address_problem(a);
  if (!reason) return std::nullopt;
  return fmt::format("{} cannot be offered: {}", subnet.to_string(), *reason);
}

bool overlaps_own_ranges(const proto::Subnet& subnet, const store::NetworkRanges& ranges) {
  const auto& a = subnet.address;
  const unsigned own = a.is_v4() ? 20 : 48;
  const std::span<const std::uint8_t> range =
      a.is_v4() ? std::span<const std::uint8_t>(ranges.v4) : std::span<const std::uint8_t>(ranges.v6);
  const unsigned bits = std::min<unsigned>(subnet.length, own);
  return same_prefix(a.octets(), range, bits);
}

}  // namespace quorvel::services
