#include "mesh/node.hpp"

#include <algorithm>

#include "crypto/endpoint_id.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/relays.hpp"

namespace quorvel::mesh {

namespace {

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// The relays that the membership names the control plane at besides, after
// those: those of its control_addrs, the network's and the fallback ones. A
// network that moved to other relays since the ticket was made, or that
// moves again before the control plane does, leaves the control plane at a
// relay the device still knows.
void add_further_control_relays(const Membership& m, std::vector<std::string>& relays) {
  auto known = [&](const std::string& text) {
    const auto address = p2p::relay::split_relay_access_key(text).address;
    return std::any_of(relays.begin(), relays.end(),
                       [&](const std::string& r) { return p2p::relay::split_relay_access_key(r).address == address; });
  };
  for (const auto* list : {&m.control_addrs.relays, &m.relays, &m.fallback})
    for (const auto& text : *list)
      if (!known(text)) relays.push_back(text);
}

}  // namespace

Task<Result<Node>> node_with_relays(boost::asio::any_io_executor executor, std::vector<std::string> protocols,
                                    std::vector<std::string> relays, p2p::SecretKey key, p2p::EndpointOptions options) {
  EndpointSettings settings{.protocols = std::move(protocols),
                            .control = std::nullopt,
                            .relays = std::move(relays),
                            .fallback = {},
                            .secret_key = std::move(key),
                            .own_relays_only = false,
                            .options = std::move(options)};
  co_return co_await build_endpoint(executor, std::move(settings));
}

Task<Result<Node>> node_main(boost::asio::any_io_executor executor, std::vector<std::string> protocols,
                             p2p::SecretKey key, const Membership* membership, p2p::EndpointOptions options) {
  if (!membership) {
    std::vector<std::string> none;
    co_return co_await node_with_relays(executor, std::move(protocols), std::move(none), std::move(key),
                                        std::move(options));
  }
  const Membership m = *membership;
  auto control = crypto::parse_endpoint_id(m.control);
  if (!control) co_return fail(std::move(control).error());

  const std::uint8_t pq = p2p::pq_only_state();
  const bool own_only = pq != 0 ? pq == 2 : m.own_routes;
  p2p::note_relay_mode(static_cast<std::uint8_t>(relay_mode_byte(!m.relays.empty(), !m.fallback.empty(), own_only)));

  EndpointSettings settings{.protocols = std::move(protocols),
                            .control = p2p::ControlAddress{*control, m.control_addrs},
                            .relays = m.relays,
                            .fallback = m.fallback,
                            .secret_key = std::move(key),
                            .own_relays_only = own_only,
                            .options = std::move(options)};
  auto building = build_endpoint(executor, std::move(settings));
  auto node = co_await std::move(building);
  if (!node) co_return fail(std::move(node).error());

  proto::DeviceAddrs lookup = p2p::control_lookup_addrs(m);
  sort_unique(lookup.relays);
  sort_unique(lookup.direct);
  // With the network's own relays only, the control plane is reached
  // through them alone.
  if (!own_only) add_further_control_relays(m, lookup.relays);
  if (!lookup.relays.empty() || !lookup.direct.empty()) node->memory_lookup->add(*control, std::move(lookup));
  co_return std::move(*node);
}

}  // namespace quorvel::mesh
