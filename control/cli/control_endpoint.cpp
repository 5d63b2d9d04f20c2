#include "control/cli/control_endpoint.hpp"

#include <boost/asio/io_context.hpp>

#include "base/timeout.hpp"
#include "control/wire/relay_lists.hpp"
#include "mesh/endpoint_builder.hpp"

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
  auto reaching = mesh::home_relay_reached(endpoint);
  auto reached = co_await with_timeout(limit, std::move(reaching));
  co_return reached && *reached;
}

// The endpoint keeps its relay connection; the router closes the endpoint.
void BoundEndpoint::stop_relay() const {}

Task<Result<BoundEndpoint>> build_endpoint(asio::io_context& io, std::vector<std::string> protocols,
                                           std::vector<std::string> relays, crypto::SecretKey key,
                                           p2p::EndpointOptions options) {
  const asio::any_io_executor executor = io.get_executor();
  // No relays of its own: the public defaults, where this build knows any.
  if (relays.empty()) relays = wire::default_relay_urls();
  auto settings = p2p::relay::collect_relays(relays);
  if (!settings) co_return fail(std::move(settings).error().context("binding endpoint"));
  // The endpoint keeps the home relay itself: the first of the list that
  // lets it in, reconnected when it drops; peers reach it through it.
  options.relays = *settings;
  auto endpoint = p2p::Endpoint::bind(executor, key, std::move(protocols), std::move(options));
  if (!endpoint) co_return fail(std::move(endpoint).error());
  BoundEndpoint bound;
  bound.relays = *settings;
  bound.endpoint = *endpoint;
  co_return bound;
}

Result<std::shared_ptr<p2p::Endpoint>> bind_door_endpoint(asio::io_context& io, std::vector<std::string> protocols,
                                                          const std::string& relay, const crypto::SecretKey& key) {
  auto setting = p2p::relay::parse_relay_address(relay);
  if (!setting) return fail(std::move(setting).error().context("binding endpoint"));
  p2p::EndpointOptions options;
  options.relays = {*setting};
  return p2p::Endpoint::bind(io.get_executor(), key, std::move(protocols), std::move(options));
}

}  // namespace quorvel::control
