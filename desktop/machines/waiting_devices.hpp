#pragma once
// The devices that wait for this person's yes: from the signed rules'
// keeper when the network's rules are signed, else the network's devices
// that the control plane lists as pending. An admin decides on all of
// them; anybody else only on devices signed in as themselves.

#include <vector>

#include "desktop/fleet/link_state.hpp"
#include "mesh/rules/waiting_rows.hpp"

namespace quorvel::desktop {

// `me`: this device's endpoint id.
std::vector<mesh::rules::WaitingRow> waiting_devices(const LinkSnapshot& link, const proto::EndpointId& me);

}  // namespace quorvel::desktop
