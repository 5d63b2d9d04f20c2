#include "control/cli/control_endpoint.hpp"

#include <boost/asio/io_context.hpp>

#include "base/timeout.hpp"
#include "control/wire/relay_lists.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/endpoint_builder.hpp"
#include "p2p/node.hpp"

namespace quorvel::control {
namespace asio = boost::asio;

OwnAddress BoundEndpoint::own_address() const {
  OwnAddress out;
  const auto own = endpoint->own_addresses();
  if (!own.relay.empty()) out.relays.push_back(own.relay);
  for (const auto& a : own.addresses) out.direct.push_back(a.text());
  return out;
}

Task<bool> BoundEndpoint::wait_for_relay(std::chrono::milliseconds limit) const {
  if (relays.empty()) co_return false;
  auto reaching = p2p::home_relay_reached(endpoint);
  auto reached = co_await with_timeout(limit, std::move(reaching));
  co_return reached && *reached;
}

// The endpoint keeps its relay connection; the router closes the endpoint.
void BoundEndpoint::stop_relay() const {}

Task<Result<BoundEndpoint>> build_endpoint(asio::any_io_executor executor, std::vector<std::string> protocols,
                                           std::vector<std::string> relays, crypto::SecretKey key,
                                           p2p::EndpointOptions options) {
  // A stored relay text that does not read is a binding failure like any
  // other; nothing is bound for it.
  if (auto map = wire::relay_map_from_urls(relays); !map) co_return fail(mesh::endpoint_error(map.error()));
  // The shared builder: no relays of its own means the endpoint's default
  // relays, of which there are none; the endpoint keeps the first relay that
  // lets it in as its home relay, and relay host names resolve through the
  // keeping resolver.
  mesh::EndpointSettings settings{.protocols = std::move(protocols),
                                  .control = std::nullopt,
                                  .relays = std::move(relays),
                                  .fallback = {},
                                  .secret_key = std::move(key),
                                  .options = std::move(options)};
  auto node = co_await mesh::build_endpoint(std::move(executor), std::move(settings));
  if (!node) co_return fail(std::move(node).error());
  BoundEndpoint bound;
  bound.relays = *node->relays;
  bound.endpoint = std::move(node->endpoint);
  co_return bound;
}

Result<std::shared_ptr<p2p::Endpoint>> bind_door_endpoint(asio::io_context& io, std::vector<std::string> protocols,
                                                          const std::string& relay, const crypto::SecretKey& key) {
  auto setting = p2p::relay::parse_relay_address(relay);
  if (!setting) return fail(mesh::endpoint_error(setting.error()));
  p2p::EndpointOptions options;
  options.relays = {*setting};
  auto bound = p2p::Endpoint::bind(io.get_executor(), key, std::move(protocols), std::move(options));
  if (!bound) return fail(mesh::endpoint_error(bound.error()));
  return bound;
}

}  // namespace quorvel::control
