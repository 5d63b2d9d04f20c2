#include "mesh/endpoint_addrs.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"

namespace quorvel::mesh {
namespace {

proto::Device device(std::vector<std::string> relays, std::vector<std::string> direct) {
  proto::Device d;
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  d.id = crypto::SecretKey::from_seed(seed).public_key();
  d.addrs.relays = std::move(relays);
  d.addrs.direct = std::move(direct);
  return d;
}

TEST(EndpointAddrs, OneEntryPerUsableDevice) {
  std::vector<proto::Device> devices = {
      device({" https://relay.example/#KEY ", "https://relay.example/", "not a url"},
             {"10.0.0.1:7000", "[fd00::1]:7000", "10.0.0.1:7000", "nonsense"}),
      device({"::::"}, {"also nonsense"}),
  };
  proto::Device bad_id = device({"https://relay.example/"}, {});
  bad_id.id.fill(0);
  bad_id.id[0] = 1;  // a small-order point, not a usable public key
  devices.push_back(bad_id);

  std::vector<AddressEntry> book;
  device_address_book(devices, book);
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].id, devices[0].id);
  std::vector<TransportAddr> got(book[0].addrs.begin(), book[0].addrs.end());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<RelayUrl>(got[0]).url, "https://relay.example/");
  EXPECT_EQ(std::get<proto::SocketAddr>(got[1]).to_string(), "10.0.0.1:7000");
  EXPECT_EQ(std::get<proto::SocketAddr>(got[2]).to_string(), "[fd00::1]:7000");
}

}  // namespace
}  // namespace quorvel::mesh
