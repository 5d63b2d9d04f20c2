#pragma once
// Admins' edits of the network's accounts for commands, as the control
// server applies them to the policy it keeps for a network without signed
// rules and an admin's device applies them to a draft of the signed rules.
// The policy's form and checks are the shared ones that every machine reads
// it with (run_as.hpp); an edit whose result fails them is refused.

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
