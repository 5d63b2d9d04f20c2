#include "desktop/state/page_client.hpp"

#include "mesh/membership.hpp"

namespace quorvel::desktop {

mesh::RulesClient page_rules_client(const AppState& state, std::shared_ptr<p2p::Endpoint> endpoint,
                                    proto::EndpointId control) {
  mesh::RulesClient client;
  client.endpoint = std::move(endpoint);
  client.control = control;
  // The network link follows this device's rules, so its keeper is current.
  client.keeper_followed = true;
  if (state.link.my_name) client.name = *state.link.my_name;
  // The control plane's own addresses, as the membership names them: the
  // control plane is reached there first, and the relays that the network
  // names for it may be its own ones that this device has not reached yet.
  if (auto membership = mesh::load_membership(state.settings.state_dir); membership && *membership)
    for (const auto& direct : (*membership)->control_addrs.direct)
      if (auto address = p2p::SocketAddr::parse(direct)) client.control_direct.push_back(*address);
  return client;
}

std::optional<mesh::RulesClient> rules_client_of(const AppState& state) {
  if (!state.endpoint || !state.link.control) return std::nullopt;
  return page_rules_client(state, state.endpoint, *state.link.control);
}

mesh::names::Link names_link(const AppState& state, std::shared_ptr<p2p::Endpoint> endpoint,
                             proto::EndpointId control) {
  mesh::names::Link link;
  link.client = page_rules_client(state, std::move(endpoint), control);
  if (state.link.network_id) link.network = *state.link.network_id;
  return link;
}

}  // namespace quorvel::desktop
