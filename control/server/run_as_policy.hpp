#pragma once
// The control server's side of the network's accounts for commands: it
// applies admins' edits to the policy it keeps for a network without signed
// rules. The policy's form and checks are the shared ones that every machine
// reads it with (mesh/rules/run_as.hpp); a policy that fails them is never
// stored.

#include <functional>
#include <string>

#include "base/error.hpp"
#include "mesh/rules/run_as.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

using mesh::rules::RunAsAccount;
using mesh::rules::RunAsPolicy;
using mesh::rules::RunAsUse;

// Applies one edit and gives its description in words. `is_machine` tells
// whether an endpoint id is a machine of the network.
Result<std::string> apply_run_as_edit(RunAsPolicy& policy, const proto::RunAsEdit& edit,
                                      const std::function<bool(const proto::EndpointId&)>& is_machine);

}  // namespace quorvel::server
