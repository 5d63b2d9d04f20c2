#include "mesh/rules/run_as_edit.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "mesh/rules/run_as_accounts.hpp"
#include "mesh/rules/run_as_order.hpp"
#include "proto/body.hpp"

namespace quorvel::mesh::rules {

namespace {

std::string hex_prefix(const proto::EndpointId& id) {
  std::string out;
  for (std::size_t i = 0; i < 5; ++i) out += fmt::format("{:02x}", id[i]);
  return out;
}

std::string scope_words(const proto::RunAsScope& scope) {
  if (std::holds_alternative<proto::run_as_scope::All>(scope)) return "all machines";
  if (auto* tag = std::get_if<proto::run_as_scope::Tag>(&scope)) return fmt::format("machines tagged {}", tag->tag);
  return fmt::format("machine {}", hex_prefix(std::get<proto::run_as_scope::Machine>(scope).id));
}

std::string programs_words(const std::vector<std::string>& programs) {
  return programs.empty() ? std::string("every program") : fmt::format("{}", fmt::join(programs, ", "));
}

bool same_use(const RunAsUse& use, const proto::RunAsScope& scope, const std::vector<std::string>& programs) {
  return !run_as_use_less(use.scope, use.programs, scope, programs) &&
         !run_as_use_less(scope, programs, use.scope, use.programs);
}

RunAsAccount* find_account(RunAsPolicy& policy, std::string_view name) {
  for (auto& a : policy.accounts) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The first version of a password is 1; an account without one has none.
std::uint32_t first_version(const proto::AccountLogon& logon) { return has_password(logon) ? 1 : 0; }

Result<std::string> apply_edit(RunAsPolicy& policy, const proto::RunAsEdit& edit,
                               const std::function<bool(const proto::EndpointId&)>& is_machine) {
  if (auto* account = std::get_if<proto::run_as_edit::Account>(&edit)) {
    auto* held = find_account(policy, account->name);
    if (!account->logon) {
      if (!held) return fail(fmt::format("there is no account {}", account->name));
      std::erase_if(policy.accounts, [&](const auto& a) { return a.name == account->name; });
      const auto before = policy.uses.size();
      std::erase_if(policy.uses, [&](const auto& u) { return u.account == account->name; });
      return before == policy.uses.size() ? fmt::format("removed the account {}", account->name)
                                          : fmt::format("removed the account {} and the uses of it", account->name);
    }
    const std::string how = has_password(*account->logon) ? "with a password" : "without a password";
    if (held) {
      if (has_password(held->logon) != has_password(*account->logon)) held->version = first_version(*account->logon);
      held->logon = *account->logon;
      return fmt::format("the account {} now signs in {}", account->name, how);
    }
    if (policy.accounts.size() >= max_run_as_accounts) {
      return fail(fmt::format("a network has at most {} accounts for commands", max_run_as_accounts));
    }
    policy.accounts.push_back(RunAsAccount{account->name, *account->logon, first_version(*account->logon)});
    std::sort(policy.accounts.begin(), policy.accounts.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return fmt::format("added the account {}, which signs in {}", account->name, how);
  }
  if (auto* renew = std::get_if<proto::run_as_edit::NewPassword>(&edit)) {
    auto* held = find_account(policy, renew->name);
    if (!held) return fail(fmt::format("there is no account {}", renew->name));
    if (!has_password(held->logon)) return fail(fmt::format("the account {} has no password", renew->name));
    ++held->version;
    return fmt::format("the account {} gets a new password", renew->name);
  }
  const auto& use = std::get<proto::run_as_edit::Use>(edit);
  if (auto* machine = std::get_if<proto::run_as_scope::Machine>(&use.scope); machine && !is_machine(machine->id)) {
    return fail("that is no machine of this network");
  }
  const auto where = fmt::format("{} on {}", programs_words(use.programs), scope_words(use.scope));
  auto it = std::find_if(policy.uses.begin(), policy.uses.end(),
                         [&](const auto& u) { return same_use(u, use.scope, use.programs); });
  if (!use.account) {
    if (it == policy.uses.end()) return fail(fmt::format("{} has no account of its own", where));
    policy.uses.erase(it);
    return fmt::format("{} no longer has an account of its own", where);
  }
  const auto& account = *use.account;
  if (account && !find_account(policy, *account)) return fail(fmt::format("there is no account {}", *account));
  if (it != policy.uses.end()) {
    it->account = account;
  } else {
    if (policy.uses.size() >= max_run_as_uses) {
      return fail(fmt::format("a network has at most {} uses of accounts", max_run_as_uses));
    }
    policy.uses.push_back(RunAsUse{use.scope, use.programs, account});
    std::sort(policy.uses.begin(), policy.uses.end(),
              [](const auto& a, const auto& b) { return run_as_use_less(a, b); });
  }
  return account ? fmt::format("{} runs as {}", where, *account) : fmt::format("{} runs as the agent itself", where);
}

}  // namespace

Result<std::string> apply_run_as_edit(RunAsPolicy& policy, const proto::RunAsEdit& edit,
                                      const std::function<bool(const proto::EndpointId&)>& is_machine) {
  RunAsPolicy edited = policy;
  auto described = QV_TRY(apply_edit(edited, edit, is_machine));
  // Machines read the policy with these checks and refuse all of it when
  // one fails, so the control server keeps none that fails them.
  QV_TRY(check_run_as_settings(edited));
  policy = std::move(edited);
  return described;
}

}  // namespace quorvel::mesh::rules
