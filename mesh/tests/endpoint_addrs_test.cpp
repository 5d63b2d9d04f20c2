/*
 * Checks how device records become address book entries and how those entries reach an endpoint.
 * The first test looks at the book itself, with unreadable and repeated texts mixed in; the second
 * passes a book to a live endpoint and asks what it now knows.
 */
#include "mesh/endpoint_addrs.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh {
namespace {

// The seed is fixed, so devices made here share one id until a test overwrites it.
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
  // The second device has no readable address and the third no usable key, so neither adds an
  // entry.
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].id, devices[0].id);
  std::vector<TransportAddr> got(book[0].addrs.begin(), book[0].addrs.end());
  // Seven texts leave three addresses: the two relay texts are one URL without spaces and key, the
  // repeated direct address counts once, and two texts cannot be read.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<RelayUrl>(got[0]).url, "https://relay.example/");
  EXPECT_EQ(std::get<proto::SocketAddr>(got[1]).to_string(), "10.0.0.1:7000");
  EXPECT_EQ(std::get<proto::SocketAddr>(got[2]).to_string(), "[fd00::1]:7000");
}

TEST(EndpointAddrs, EntriesGiveTheEndpointDirectAddressesAndTheHomeRelay) {
  std::vector<AddressEntry> book;
  device_address_book(std::vector<proto::Device>{device({"https://b.example/#KEY", "https://a.example/"},
                                                        {"10.0.0.1:7000"})},
                      book);
  p2p::testing::run([&](auto ex) -> Task<void> {
    auto ep =
        p2p::testing::must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    add_address_entries(*ep, book);
    EXPECT_EQ(ep->known_addresses(book[0].id),
              std::vector<p2p::SocketAddr>{p2p::testing::must(p2p::SocketAddr::parse("10.0.0.1:7000"))});
    // Entries keep relays in URL order; the first is taken, without a key.
    auto relay = ep->known_relay(book[0].id);
    // Guards the dereferences below. A plain ASSERT uses return, which a coroutine does not allow.
    CO_ASSERT_TRUE(relay);
    EXPECT_EQ(relay->url, "https://a.example/");
    EXPECT_FALSE(relay->access_key);
    co_await ep->close();
  });
}

}  // namespace
}  // namespace quorvel::mesh
