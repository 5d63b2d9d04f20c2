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
// The networks behind machines: the machines' offers from the control
// plane, the approvals and their rules from the signed rules. The Machines
// page shows them all; the Access page names the approved ones in its rules.
Task<Result<mesh::names::SubnetView>> load_network_offers(mesh::RulesClient client, proto::Bytes32 network);
// A rule where the network keeps its rules. A host behind machines is looked
// up by the machines with `approved` networks.
Task<Result<NoValue>> add_rule_job(mesh::RulesClient client, proto::Bytes32 network, NewRule rule,
                                   std::vector<mesh::rules::Approval> approved = {});
Task<Result<RemovedRule>> remove_port_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id);
Task<Result<RemovedRule>> remove_subnet_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id);
// The exits, offered and approved, and their rules; adding an exit rule ("Rule added: …") and
// removing one ("Rule removed").
Task<Result<mesh::names::ExitView>> load_exits_job(mesh::names::Link link);
Task<Result<std::string>> add_exit_rule_page_job(mesh::names::Link link, mesh::rules::ExitRuleSpec spec);
Task<Result<std::string>> remove_exit_rule_job(mesh::names::Link link, std::uint64_t id);
Task<Result<proto::Rule>> remove_access_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id);

}  // namespace quorvel::desktop
