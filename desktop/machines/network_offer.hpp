#pragma once
// An admin makes a network behind another machine reachable in one go: the
// machine offers it (its own `quorveld subnet offer`, run there through its
// agent), the control plane is watched until it lists the offer, the
// signed rules approve it and, when asked, let the admins use all of it.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/names/topic.hpp"
#include "p2p/endpoint.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

// The command that offers `network` on the machine, as the exec request's argv.
std::vector<std::string> subnet_offer_command(bool windows, const proto::Subnet& network);

// "{network} can be reached through {name}". Nothing done by an earlier
// step is undone when a later one fails.
Task<Result<std::string>> offer_network_on_machine(mesh::names::Link link, proto::EndpointId machine,
                                                   std::string name, bool windows, proto::Subnet network,
                                                   bool admins);

}  // namespace quorvel::desktop
