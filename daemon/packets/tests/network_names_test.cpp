// The network's own names as a machine answers them from its map: which
// name leads to which machine, and the addresses it is given on this
// computer.

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "daemon/packets/network_names.hpp"

namespace quorvel::daemon {
namespace {

namespace qip = quorvel::ip;

proto::IpAddr ip(const char* text) { return *proto::IpAddr::parse(text); }
proto::Ipv4Addr v4(const char* text) { return {ip(text).v4_octets()}; }

TEST(NetworkNames, NamesLeadToTheirMachinesWithTheAddressesUsedOnThisComputer) {
  proto::Map map;
  map.ranges.v4 = v4("10.40.0.0");
  map.ranges.v6.octets = ip("fd5a:1:2::").v6_octets();
  map.label = "home";
  map.me.id = crypto::SecretKey::generate().public_key();
  map.me.name = "nas";
  map.me.v4 = v4("10.40.0.1");
  proto::Peer tv;
  tv.id = crypto::SecretKey::generate().public_key();
  tv.name = "tv";
  tv.v4 = v4("10.40.0.9");
  proto::Peer old_box;  // an address outside the network's block
  old_box.id = crypto::SecretKey::generate().public_key();
  old_box.name = "box";
  old_box.v4 = v4("192.168.1.5");
  proto::Peer phone;  // no IPv4 address at all
  phone.id = crypto::SecretKey::generate().public_key();
  phone.name = "phone";
  map.peers = {tv, old_box, phone};
  const std::uint64_t now = 1'800'000'000'000;
  map.old = {{"house", now + 1}, {"flat", now}};

  const auto v6_of = [&](const proto::Peer& p) { return proto::private_ipv6(map.ranges, p.id); };
  using Addresses = std::vector<proto::IpAddr>;
  const std::optional<proto::Ipv4Addr> here = v4("100.96.0.0");
  struct Case {
    const char* name;
    std::optional<proto::Ipv4Addr> here;
    std::optional<qip::AddressResult> answer;
  };
  const Case cases[] = {
      // The machine number keeps its place in the block used here.
      {"tv.home.quorvel", here, Addresses{ip("100.96.0.9"), v6_of(tv)}},
      {"nas.home.quorvel", here, Addresses{ip("100.96.0.1"), v6_of(map.me)}},
      // Without the block of this computer, only the IPv6 address.
      {"tv.home.quorvel", std::nullopt, Addresses{v6_of(tv)}},
      {"box.home.quorvel", here, Addresses{ip("192.168.1.5"), v6_of(old_box)}},
      {"phone.home.quorvel", here, Addresses{v6_of(phone)}},
      {"home.quorvel", here, qip::AddressResult(qip::NoData{})},
      // A former label counts until its time.
      {"tv.house.quorvel", here, Addresses{ip("100.96.0.9"), v6_of(tv)}},
      {"house.quorvel", here, qip::AddressResult(qip::NoData{})},
      {"tv.flat.quorvel", here, std::nullopt},
      {"radio.home.quorvel", here, std::nullopt},
      {"a.tv.home.quorvel", here, std::nullopt},
      {"tvhome.quorvel", here, std::nullopt},
      {"quorvel", here, std::nullopt},
      {"tv.home", here, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = resolve_network_name(map, c.here, c.name, now);
    EXPECT_EQ(got.has_value(), c.answer.has_value()) << c.name;
    if (!got || !c.answer) continue;
    EXPECT_EQ(got->index(), c.answer->index()) << c.name;
    if (const auto* list = std::get_if<Addresses>(&*got))
      EXPECT_EQ(*list, std::get<Addresses>(*c.answer)) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::daemon
