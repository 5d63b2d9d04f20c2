#pragma once
// Admins' edits of the network's accounts for commands, as the control
// server applies them to the policy it keeps for a network without signed
// rules and admins' devices apply them to the run-as part of signed rules.
// An edit that leaves a policy failing the shared checks
// (mesh/rules/run_as.hpp) is refused, so no such policy is ever kept.

#include <functional>
#include <string>

#include "base/error.hpp"
#include "mesh/rules/run_as.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

// Applies one edit and gives its description in words. `is_machine` tells
// whether an endpoint id is a machine of the network.
Result<std::string> apply_run_as_edit(RunAsPolicy& policy, const proto::RunAsEdit& edit,
                                      const std::function<bool(const proto::EndpointId&)>& is_machine);

}  // namespace quorvel::mesh::rules
