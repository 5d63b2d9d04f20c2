/*
 * Turns device records into address entries, and passes such entries on to an endpoint. The two
 * functions share no state but the caller's list, which the first appends to and the second only
 * reads.
 */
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
    // The list is neither cleared nor searched first: a device listed twice, or a second call with
    // the same list, gives two entries with one id.
    if (!entry.addrs.empty()) book.push_back(std::move(entry));
  }
}

void add_address_entries(p2p::Endpoint& endpoint, std::span<const AddressEntry> book) {
  for (const AddressEntry& entry : book) {
    std::vector<p2p::SocketAddr> direct;
    std::optional<p2p::relay::RelaySetting> home;
    // The set is sorted, so the home relay is the lowest URL in string order that parses, not the
    // one the device listed first: b listed before a still gives a.
    for (const auto& addr : entry.addrs) {
      if (const auto* relay = std::get_if<RelayUrl>(&addr)) {
        if (!home)
          if (auto parsed = p2p::relay::parse_relay_address(relay->url)) home = std::move(*parsed);
      } else if (auto at = p2p::SocketAddr::parse(std::get<proto::SocketAddr>(addr).to_string())) {
        direct.push_back(*at);
      }
    }
    if (!direct.empty()) endpoint.add_addresses(entry.id, std::move(direct));
    if (home) endpoint.add_relay_address(entry.id, std::move(*home));
  }
}

}  // namespace quorvel::mesh
