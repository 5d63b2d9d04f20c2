#include "mesh/endpoint_addrs.hpp"

#include "base/text.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::mesh {

void device_address_book(std::span<const proto::Device> devices, std::vector<AddressEntry>& book) {
  for (const proto::Device& device : devices) {
    if (!crypto::is_valid_public_key(device.id)) continue;
    AddressEntry entry;
    entry.id = device.id;
    for (const std::string& text : device.addrs.relays) {
      // The key is not the endpoint's to know; the URL alone names the relay.
      auto address = p2p::relay::split_relay_access_key(text).address;
      if (auto relay = p2p::relay::parse_relay_address(address)) entry.addrs.insert(RelayUrl{relay->url});
    }
    for (const std::string& text : device.addrs.direct)
      if (auto at = proto::SocketAddr::parse(trim(text))) entry.addrs.insert(*at);
    if (!entry.addrs.empty()) book.push_back(std::move(entry));
  }
}

}  // namespace quorvel::mesh
