#pragma once
// How the app's pages ask the control plane and the devices: over the
// link's endpoint, named as this device, at the control plane's direct
// addresses that the membership names, with the rules keeper that the
// network link keeps current.

#include <memory>
#include <optional>

#include "desktop/app/app_state.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/names/topic.hpp"

namespace quorvel::desktop {

mesh::RulesClient page_rules_client(const AppState& state, std::shared_ptr<p2p::Endpoint> endpoint,
                                    proto::EndpointId control);
// The same over the link's endpoint and control plane; none before the link knows them.
std::optional<mesh::RulesClient> rules_client_of(const AppState& state);
// The network's names and routes over page_rules_client.
mesh::names::Link names_link(const AppState& state, std::shared_ptr<p2p::Endpoint> endpoint,
                             proto::EndpointId control);

}  // namespace quorvel::desktop
