#pragma once
// What the pages ask of the rules client: whether this device's copy of the
// signed rules could be made current, and the network's devices as the
// control plane lists them, laid over the signed rules where there are some.

#include <vector>

#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::trust {

// load_rules with its outcome dropped; a refusal of the control plane to
// give the versions counts as success too (the pages show the keeper's state).
Task<Result<void>> rules_state(const RulesClient& client, const proto::Bytes32& network);

// The control plane's list seen through the keeper: through the verified
// rules when it keeps some; every device pending and without access when the
// rules are known to be signed but none are verified; else as it came.
std::vector<proto::Device> devices_for_view(std::vector<proto::Device> listed, rules::Keeper& keeper,
                                            const proto::EndpointId& self);

// ListDevices seen through the signed rules. A network not known to be
// signed asks SignedRules and ListDevices together on one connection ("the
// control plane does not answer" when the limit passes before both answers).
Task<Result<std::vector<proto::Device>>> list_devices(const RulesClient& client, const proto::Bytes32& network);

}  // namespace quorvel::mesh::trust
