#pragma once
// The Access page's loads and its removal of an access rule. Rules for
// ports come from the signed rules when the network has them, else from
// the control plane, which keeps them itself then.

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/people/access_state.hpp"
#include "mesh/control/trust_client.hpp"

namespace quorvel::desktop {

// The rules and the people at once; the first failure of the two.
Task<Result<AccessRules>> load_access_rules_job(mesh::RulesClient client, proto::Bytes32 network);
Task<Result<std::vector<proto::PortRule>>> load_port_rules_job(mesh::RulesClient client, proto::Bytes32 network);
// A rule between devices or for ports, where the network keeps its rules.
Task<Result<NoValue>> add_rule_job(mesh::RulesClient client, proto::Bytes32 network, NewRule rule);
Task<Result<RemovedRule>> remove_port_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id);
Task<Result<proto::Rule>> remove_access_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id);

}  // namespace quorvel::desktop
