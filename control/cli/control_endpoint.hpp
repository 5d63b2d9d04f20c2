#pragma once
// The control plane's endpoint for `run`: bound with the device key and the
// served protocol names, with a home relay: the first relay of the
// server-wide list that lets it in, kept connected and reconnected when it
// drops. The endpoint's own address is the home relay's URL (while
// connected) and the endpoint's direct socket addresses.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::control {

// The endpoint's own address as tickets name it.
struct OwnAddress {
  std::vector<std::string> relays;  // relay URLs
  std::vector<std::string> direct;  // socket addresses, IPv6 in brackets
  bool operator==(const OwnAddress&) const = default;
};

class HomeRelay;

struct BoundEndpoint {
  std::vector<p2p::relay::RelaySetting> relays;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<HomeRelay> home;

  // Reading it never waits.
  OwnAddress own_address() const;
  // Whether a relay of the list let the endpoint in within `limit`. False at
  // once when there is no relay to try (no list, and no public defaults).
  Task<bool> wait_for_relay(std::chrono::milliseconds limit) const;
  // Stops the home relay's connection; the router closes the endpoint.
  void stop_relay() const;
};

// Errors read "binding endpoint: {cause}" (a stored relay text that does not
// read is a cause too).
Task<Result<BoundEndpoint>> build_endpoint(boost::asio::io_context& io, std::vector<std::string> protocols,
                                           std::vector<std::string> relays, crypto::SecretKey key,
                                           p2p::EndpointOptions options);

// An endpoint with the same key on one more relay (a door for the networks
// that name that relay for themselves). The relay connection ends when the
// last holder of the endpoint lets go of it.
Result<std::shared_ptr<p2p::Endpoint>> bind_door_endpoint(boost::asio::io_context& io,
                                                          std::vector<std::string> protocols, const std::string& relay,
                                                          const crypto::SecretKey& key);

}  // namespace quorvel::control
