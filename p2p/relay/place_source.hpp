#pragma once
// Where a connection comes from, as the relay tells sources apart for their
// shares of its places and for counting who keeps reopening connections:
// its address; its network, the /24 of an IPv4 address or the /64 of an IPv6
// one (one client commonly holds a whole /64); and for IPv6 the /48 around
// that, the usual prefix of a site, across whose /64s a client that holds
// more than one can spread its connections.

#include <string>

#include "p2p/socket_addr.hpp"

namespace quorvel::p2p::relay {

struct PlaceSource {
  std::string address;  // empty: not told apart (behind a proxy)
  std::string network;
  std::string site;  // empty but for IPv6
};

PlaceSource place_source(const SocketAddr& peer);

}  // namespace quorvel::p2p::relay
