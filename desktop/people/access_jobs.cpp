/*
 * Runs the Access page's loads and rule changes as coroutines that end in a Result, so a failure
 * comes back to the caller as a value. Each job takes its client or link by value, which keeps it
 * alive in the coroutine's frame across every wait. The loads of rules and people and the removal
 * of an access rule use the client directly, while the other jobs work through a
 * mesh::names::Link.
 */
#include "desktop/people/access_jobs.hpp"

#include <algorithm>

#include "desktop/privnet/names_jobs.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/diag.hpp"

namespace quorvel::desktop {

Task<Result<AccessRules>> load_access_rules_job(mesh::RulesClient client, proto::Bytes32 network) {
  // The client is the job's own copy, so the limit set here does not reach the caller's client.
  client.limit = page_step_limit;
  AccessRules out;
  auto rules = co_await mesh::list_rules(client, network);
  // The people are asked for only once the rules have arrived. Either failure ends the job with
  // its own error, so the caller gets both lists or neither.
  if (!rules) co_return fail(std::move(rules).error());
  out.rules = std::move(*rules);
  auto people = co_await mesh::list_users(client, network);
  if (!people) co_return fail(std::move(people).error());
  out.people = std::move(*people);
  co_return out;
}

Task<Result<std::vector<proto::PortRule>>> load_port_rules_job(mesh::RulesClient client, proto::Bytes32 network) {
  client.limit = page_step_limit;
  co_return co_await mesh::list_port_rules(client, network);
}

Task<Result<mesh::names::SubnetView>> load_network_offers(mesh::RulesClient client, proto::Bytes32 network) {
  const mesh::names::Link link{client, network};
  auto listing = mesh::names::list_subnets(link, page_step_limit);
  auto view = co_await std::move(listing);
  if (!view) co_return fail(std::move(view).error());
  co_return std::move(*view);
}

Task<Result<NoValue>> add_rule_job(mesh::RulesClient client, proto::Bytes32 network, NewRule rule,
                                   std::vector<mesh::rules::Approval> approved) {
  const mesh::names::Link link{client, network};
  RuleAddition addition;
  if (const auto* a = std::get_if<new_rule::Access>(&rule))
    addition = rule_addition::ForDevices{a->spec.from, a->spec.to, a->spec.allow};
  else if (const auto* p = std::get_if<new_rule::Ports>(&rule))
    addition = rule_addition::ForPorts{p->spec};
  else if (const auto* n = std::get_if<new_rule::Network>(&rule))
    addition = rule_addition::ForSubnet{n->spec};
  else {
    // The kind left over after the three tests above. A further kind in NewRule needs a branch of
    // its own before this one, since std::get throws on any other kind.
    const auto& h = std::get<new_rule::Host>(rule);
    addition = rule_addition::ForHostBehind{h.host, h.ports, h.from};
  }
  // The machines that carry approved networks, each once, in their order.
  std::vector<proto::EndpointId> machines;
  // Approvals for machines A, B, A give the list A, B. This has to run before `approved` is moved
  // into the call below.
  for (const auto& a : approved)
    if (std::find(machines.begin(), machines.end(), a.machine) == machines.end()) machines.push_back(a.machine);
  auto adding = add_access_page_rule(link, std::move(addition), std::move(machines), std::move(approved));
  auto added = co_await std::move(adding);
  if (!added) co_return fail(std::move(added).error());
  co_return NoValue{};
}

Task<Result<RemovedRule>> remove_port_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id) {
  const mesh::names::Link link{client, network};
  // The wrapper type around the id tells the shared removal which kind of rule is meant.
  co_return co_await remove_access_page_rule(link, rule_removal::PortRule{id});
}

Task<Result<RemovedRule>> remove_subnet_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id) {
  const mesh::names::Link link{client, network};
  co_return co_await remove_access_page_rule(link, rule_removal::SubnetRule{id});
}

// The link is the job's own: the shared jobs hold on to the one they are given.
Task<Result<mesh::names::ExitView>> load_exits_job(mesh::names::Link link) {
  auto loading = refresh_exits(link);
  co_return co_await std::move(loading);
}

Task<Result<std::string>> add_exit_rule_page_job(mesh::names::Link link, mesh::rules::ExitRuleSpec spec) {
  auto adding = add_exit_rule_job(link, std::move(spec));
  co_return co_await std::move(adding);
}

Task<Result<std::string>> remove_exit_rule_job(mesh::names::Link link, std::uint64_t id) {
  auto removing = run_exit_action(link, exit_action::RemoveRule{id}, "");
  co_return co_await std::move(removing);
}

Task<Result<proto::Rule>> remove_access_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id) {
  client.limit = page_step_limit;
  co_return co_await mesh::remove_access_rule(client, network, id);
}

}  // namespace quorvel::desktop
