#include "desktop/state/page_client.hpp"

namespace quorvel::desktop {

mesh::RulesClient page_rules_client(const AppState& state, std::shared_ptr<p2p::Endpoint> endpoint,
                                    proto::EndpointId control) {
  mesh::RulesClient client;
  client.endpoint = std::move(endpoint);
  client.control = control;
  // The network link follows this device's rules, so its keeper is current.
  client.keeper_followed = true;
  if (state.link.my_name) client.name = *state.link.my_name;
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
