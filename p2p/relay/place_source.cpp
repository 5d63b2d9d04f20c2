/*
 * Turns a peer's socket address into strings of raw network-order bytes, 4, 3 and 0 long for IPv4
 * and 16, 8 and 6 for IPv6, with one shared "?" for other families.
 */
#include "p2p/relay/place_source.hpp"

#include <netinet/in.h>

namespace quorvel::p2p::relay {

PlaceSource place_source(const SocketAddr& peer) {
  if (peer.is_v4()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(peer.sa());
    const std::string address(reinterpret_cast<const char*>(&in->sin_addr), 4);
    return {address, address.substr(0, 3), {}};
  }
  if (peer.is_v6()) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer.sa());
    const std::string address(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    return {address, address.substr(0, 8), address.substr(0, 6)};
  }
  return {"?", "?", {}};
}

}  // namespace quorvel::p2p::relay
