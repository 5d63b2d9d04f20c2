#pragma once
// An admin makes a network behind another machine reachable in one go: the
// machine offers it (its own `quorveld subnet offer`, run there through its
// agent), the control plane is watched until it lists the offer, the
// signed rules approve it and, when asked, let the admins use all of it.

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/names/subnets.hpp"
#include "mesh/names/topic.hpp"
#include "p2p/endpoint.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

// The command that offers `network` on the machine, as the exec request's argv.
std::vector<std::string> subnet_offer_command(bool windows, const proto::Subnet& network);

struct NetworkAdded {
  // "{network} can be reached through {name}".
  std::string message;
  // The offers and approvals as they stand after the last step, for the
  // page to show with the message: a load of its own could only come
  // later, and one under way began before the approval. None when they
  // could not be read; everything else was done then all the same.
  std::optional<mesh::names::SubnetView> offers;
};

// Nothing done by an earlier step is undone when a later one fails.
Task<Result<NetworkAdded>> offer_network_on_machine(mesh::names::Link link, proto::EndpointId machine, std::string name,
                                                    bool windows, proto::Subnet network, bool admins);

}  // namespace quorvel::desktop
