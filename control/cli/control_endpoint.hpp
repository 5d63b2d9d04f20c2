#pragma once
// The control plane's endpoint for `run`: bound with the device key, the
// served protocol names and the server-wide relay list, of which the endpoint
// keeps the first that lets it in as its home relay (reconnected when it
// drops), so that devices reach the control plane through it. The own address
// is the home relay's URL (while connected) and the direct socket addresses.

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

struct BoundEndpoint {
  std::vector<std::string> relays;  // the relay URLs in use
  std::shared_ptr<p2p::Endpoint> endpoint;

  // Reading it never waits.
  OwnAddress own_address() const;
  // Whether a relay of the list let the endpoint in within `limit`. False at
  // once when there is no relay to try (no list, and no public defaults).
  Task<bool> wait_for_relay(std::chrono::milliseconds limit) const;
  // Nothing left to stop: the endpoint's relay connection ends with the
  // endpoint, which the router closes.
  void stop_relay() const;
};

// Bound with the shared endpoint builder, as every program binds. Errors
// read "binding endpoint: {cause}" (a stored relay text that does not read
// is a cause too).
Task<Result<BoundEndpoint>> build_endpoint(boost::asio::any_io_executor executor, std::vector<std::string> protocols,
                                           std::vector<std::string> relays, crypto::SecretKey key,
                                           p2p::EndpointOptions options);

// An endpoint with the same key on one more relay (a door for the networks
// that name that relay for themselves). The relay connection ends with the
// endpoint.
Result<std::shared_ptr<p2p::Endpoint>> bind_door_endpoint(boost::asio::io_context& io,
                                                          std::vector<std::string> protocols, const std::string& relay,
                                                          const crypto::SecretKey& key);

}  // namespace quorvel::control
