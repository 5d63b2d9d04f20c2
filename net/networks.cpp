/*
 * Reads, prints and compares pairs of address and prefix length. The tests for an address and for
 * a whole network inside another share one bitwise prefix comparison, and the list reduction
 * builds on the network test. Bits past the prefix stay as given and are cleared only when the
 * first address is asked for.
 */
#include "net/networks.hpp"

#include <charconv>

namespace quorvel::net {

namespace {

// Callers compare the families first, as one count of bits indexes the octets of both addresses.
bool same_prefix(const proto::IpAddr& a, const proto::IpAddr& b, unsigned bits) {
  auto x = a.octets();
  auto y = b.octets();
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (x[i] != y[i]) return false;
  }
  const unsigned rest = bits % 8;
  // At a full length bits / 8 equals the number of octets, so going on would read past the last
  // one.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (x[bits / 8] & mask) == (y[bits / 8] & mask);
}

}  // namespace

std::string IpNetwork::to_string() const {
  if (prefix == full_length()) return address.to_string();
  return address.to_string() + "/" + std::to_string(prefix);
}

proto::IpAddr IpNetwork::first() const {
  std::array<std::uint8_t, 16> octets{};
  auto from = address.octets();
  for (std::size_t i = 0; i < from.size(); ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit + 8 <= prefix) {
      octets[i] = from[i];
    } else if (bit < prefix) {
      octets[i] = static_cast<std::uint8_t>(from[i] & (0xFF << (8 - (prefix - bit))));
    }
  }
  if (address.is_v4()) return proto::IpAddr::v4({octets[0], octets[1], octets[2], octets[3]});
  return proto::IpAddr::v6(octets);
}

bool IpNetwork::contains(const proto::IpAddr& ip) const {
  return ip.is_v4() == address.is_v4() && same_prefix(address, ip, prefix);
}

bool IpNetwork::covers(const IpNetwork& other) const {
  return other.address.is_v4() == address.is_v4() && prefix <= other.prefix &&
         same_prefix(address, other.address, prefix);
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  auto address = proto::IpAddr::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpNetwork network = IpNetwork::host(*address);
  if (slash == std::string_view::npos) return network;
  const std::string_view digits = text.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // The range is checked before the cast to eight bits, which would turn 288 into 32.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || prefix > network.full_length()) {
    return std::nullopt;
  }
  network.prefix = static_cast<std::uint8_t>(prefix);
  return network;
}

std::vector<IpNetwork> drop_covered_networks(const std::vector<IpNetwork>& networks) {
  std::vector<IpNetwork> kept;
  for (std::size_t e = 0; e < networks.size(); ++e) {
    bool dropped = false;
    for (std::size_t o = 0; o < networks.size() && !dropped; ++o) {
      if (o == e || !networks[o].covers(networks[e])) continue;
      // Equal networks cover each other, so position decides: of two at 0 and 2, only the one at 2
      // goes.
      dropped = networks[o].prefix < networks[e].prefix || o < e;
    }
    if (!dropped) kept.push_back(networks[e]);
  }
  return kept;
}

}  // namespace quorvel::net
