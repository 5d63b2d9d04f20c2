#include "desktop/people/access_jobs.hpp"

#include "desktop/names_jobs.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/diag.hpp"

namespace quorvel::desktop {

Task<Result<AccessRules>> load_access_rules_job(mesh::RulesClient client, proto::Bytes32 network) {
  client.limit = page_step_limit;
  AccessRules out;
  auto rules = co_await mesh::list_rules(client, network);
  if (!rules) co_return fail(std::move(rules).error());
  out.rules = std::move(*rules);
  auto people = co_await mesh::list_users(client, network);
  if (!people) co_return fail(std::move(people).error());
  out.people = std::move(*people);
  co_return out;
}

Task<Result<std::vector<proto::PortRule>>> load_port_rules_job(mesh::RulesClient client, proto::Bytes32 network) {
  client.limit = page_step_limit;
  auto keeper = mesh::rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  if (mesh::rules::keeper_rules(*keeper)) co_return co_await mesh::list_port_rules(client, network);
  auto answer = co_await mesh::ask_network(client, proto::network_request::ListPortRules{}, page_step_limit);
  if (!answer) co_return fail(std::move(answer).error());
  auto* listed = std::get_if<proto::port_rules_answer::PortRules>(&*answer);
  if (!listed) co_return fail("unexpected response: " + proto::diag_text(*answer));
  co_return std::move(listed->rules);
}

Task<Result<NoValue>> add_rule_job(mesh::RulesClient client, proto::Bytes32 network, NewRule rule) {
  const mesh::names::Link link{client, network};
  RuleAddition addition;
  if (const auto* a = std::get_if<new_rule::Access>(&rule))
    addition = rule_addition::ForDevices{a->spec.from, a->spec.to, a->spec.allow};
  else
    addition = rule_addition::ForPorts{std::get<new_rule::Ports>(rule).spec};
  auto added = co_await add_access_page_rule(link, std::move(addition), {}, {});
  if (!added) co_return fail(std::move(added).error());
  co_return NoValue{};
}

Task<Result<RemovedRule>> remove_port_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id) {
  const mesh::names::Link link{client, network};
  co_return co_await remove_access_page_rule(link, rule_removal::PortRule{id});
}

Task<Result<proto::Rule>> remove_access_rule_job(mesh::RulesClient client, proto::Bytes32 network, std::uint64_t id) {
  client.limit = page_step_limit;
  co_return co_await mesh::remove_access_rule(client, network, id);
}

}  // namespace quorvel::desktop
