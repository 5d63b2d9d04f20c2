#include "mesh/control/people_and_activity.hpp"

#include <algorithm>
#include <set>

#include "mesh/control/admin_view.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh {

std::vector<proto::User> users_of_draft(const rules::Draft& draft) {
  std::set<std::uint32_t> listed;
  for (const auto& person : draft.document.people) listed.insert(person.number);
  std::vector<rules::Entry> entries;
  for (const auto& entry : draft.directory.people) {
    if (listed.contains(entry.number)) entries.push_back(entry);
  }
  auto users = rules::users_from_directory(entries, draft.document);
  std::sort(users.begin(), users.end(), [](const proto::User& a, const proto::User& b) { return a.email < b.email; });
  return users;
}

Task<Result<std::vector<proto::User>>> list_users(const RulesClient& client, const proto::Bytes32& network) {
  const proto::Bytes32 device = client.endpoint->id();
  auto keeper = rules::shared_keeper(device, network, std::nullopt);
  auto loading = load_rules(client, *keeper);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return fail(std::move(loaded).error());
  const auto* held = std::get_if<std::shared_ptr<const rules::CheckedRules>>(&*loaded);
  if (held && signs_next_version(**held, device) && (*held)->directory) {
    auto draft = rules::begin_draft(**held, device, rules::unix_now_ms());
    if (!draft) co_return fail(std::move(draft).error());
    co_return users_of_draft(*draft);
  }
  auto asking = ask_control_for<proto::control_answer::Users>(client, proto::control_request::ListUsers{});
  auto users = co_await std::move(asking);
  if (!users) co_return fail(std::move(users).error());
  co_return std::move(users->users);
}

Task<Result<proto::control_answer::Sso>> sso_settings(const RulesClient& client) {
  auto asking = ask_control_for<proto::control_answer::Sso>(client, proto::control_request::Sso{});
  co_return co_await std::move(asking);
}

Task<Result<proto::control_answer::Sso>> set_sso(const RulesClient& client,
                                                 std::optional<proto::SsoSettings> settings) {
  RulesClient patient = client;
  patient.limit = std::max(client.limit, set_sso_min_limit);
  proto::control_request::SetSso set;
  set.settings = std::move(settings);
  auto asking = ask_control_for<proto::control_answer::Sso>(patient, std::move(set));
  co_return co_await std::move(asking);
}

Task<Result<proto::AuditPage>> query_audit(const RulesClient& client, proto::control_request::QueryAudit query) {
  auto asking = ask_control_for<proto::control_answer::Audit>(client, std::move(query));
  auto audit = co_await std::move(asking);
  if (!audit) co_return fail(std::move(audit).error());
  co_return std::move(audit->page);
}

Task<Result<proto::ConnectionMap>> connection_map(const RulesClient& client) {
  auto asking = ask_control_for<proto::control_answer::ConnectionMap>(client, proto::control_request::ConnectionMap{});
  auto map = co_await std::move(asking);
  if (!map) co_return fail(std::move(map).error());
  co_return std::move(map->map);
}

}  // namespace quorvel::mesh
