/*
 * Reads, edits and writes the policy of accounts for commands, and trims the reports that come
 * back about them. Reading and writing agree that an empty policy is empty bytes. An edit takes a
 * decoded policy, checks the request against it, changes it in place and returns a sentence for
 * people. Accounts stay sorted by name and uses by the shared order, which also decides whether
 * two uses are the same one. Nothing here stores the result or takes a lock; that is left to the
 * caller.
 */
#include "control/server/run_as_policy.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "mesh/rules/run_as_order.hpp"
#include "proto/body.hpp"

namespace quorvel::server {

namespace {

std::string hex_prefix(const proto::EndpointId& id) {
  std::string out;
  // Five bytes give ten hex digits, zero-padded, so a byte of 7 reads "07". This is a short form
  // for messages, not a full id.
  for (std::size_t i = 0; i < 5; ++i) out += fmt::format("{:02x}", id[i]);
  return out;
}

std::string scope_words(const proto::RunAsScope& scope) {
  if (std::holds_alternative<proto::run_as_scope::All>(scope)) return "all machines";
  if (auto* tag = std::get_if<proto::run_as_scope::Tag>(&scope)) return fmt::format("machines tagged {}", tag->tag);
  // Machine is taken as the one kind left: a further kind of scope needs its own branch above, or
  // std::get throws.
  return fmt::format("machine {}", hex_prefix(std::get<proto::run_as_scope::Machine>(scope).id));
}

std::string programs_words(const std::vector<std::string>& programs) {
  // An empty list means no restriction, not that no program is meant.
  return programs.empty() ? std::string("every program") : fmt::format("{}", fmt::join(programs, ", "));
}

bool same_use(const RunAsUse& use, const proto::RunAsScope& scope, const std::vector<std::string>& programs) {
  // Two uses are equal when neither sorts before the other. The account plays no part, so a scope
  // and program list has one use, whatever it runs as.
  return !mesh::rules::run_as_use_less(use.scope, use.programs, scope, programs) &&
         !mesh::rules::run_as_use_less(scope, programs, use.scope, use.programs);
}

// The pointer goes into the vector, so adding, erasing or sorting accounts makes it stale.
RunAsAccount* find_account(RunAsPolicy& policy, std::string_view name) {
  for (auto& a : policy.accounts) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

bool has_password(const proto::AccountLogon& logon) {
  return std::holds_alternative<proto::account_logon::WithPassword>(logon);
}

}  // namespace

Result<RunAsPolicy> read_run_as_policy(const std::vector<std::uint8_t>& wire) {
  if (wire.empty()) return RunAsPolicy{};
  auto policy = proto::decode_body<RunAsPolicy>(wire);
  if (!policy) return fail("the accounts for commands cannot be read");
  return std::move(*policy);
}

std::vector<std::uint8_t> write_run_as_policy(const RunAsPolicy& policy) {
  // The counterpart of the empty check in read_run_as_policy.
  if (policy.accounts.empty() && policy.uses.empty()) return {};
  return proto::encode_body(policy);
}

Result<std::string> apply_run_as_edit(RunAsPolicy& policy, const proto::RunAsEdit& edit,
                                      const std::function<bool(const proto::EndpointId&)>& is_machine) {
  // In each branch the checks come before the first change, so a failed edit leaves the policy as
  // it was.
  if (auto* account = std::get_if<proto::run_as_edit::Account>(&edit)) {
    if (account->name.empty() || account->name.size() > max_account_name_bytes) {
      return fail(fmt::format("an account name has 1 to {} bytes", max_account_name_bytes));
    }
    auto* held = find_account(policy, account->name);
    // An account edit without a logon is a removal.
    if (!account->logon) {
      if (!held) return fail(fmt::format("there is no account {}", account->name));
      // From here on held is stale; the lines below go by the name in the request.
      std::erase_if(policy.accounts, [&](const auto& a) { return a.name == account->name; });
      const auto before = policy.uses.size();
      // Uses go with their account, so none names a missing one. Uses that run as the agent itself
      // hold no account name and stay.
      std::erase_if(policy.uses, [&](const auto& u) { return u.account == account->name; });
      return before == policy.uses.size()
                 ? fmt::format("removed the account {}", account->name)
                 : fmt::format("removed the account {} and the uses of it", account->name);
    }
    const std::string how = has_password(*account->logon) ? "with a password" : "without a password";
    if (held) {
      held->logon = *account->logon;
      return fmt::format("the account {} now signs in {}", account->name, how);
    }
    // The limit applies to new accounts only; one already held can still be changed when the list
    // is full.
    if (policy.accounts.size() >= max_run_as_accounts) {
      return fail(fmt::format("a network has at most {} accounts for commands", max_run_as_accounts));
    }
    policy.accounts.push_back(RunAsAccount{account->name, *account->logon, 1});
    // Sorting makes the order depend on the names alone, not on the order of the edits.
    std::sort(policy.accounts.begin(), policy.accounts.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return fmt::format("added the account {}, which signs in {}", account->name, how);
  }
  if (auto* renew = std::get_if<proto::run_as_edit::NewPassword>(&edit)) {
    auto* held = find_account(policy, renew->name);
    if (!held) return fail(fmt::format("there is no account {}", renew->name));
    if (!has_password(held->logon)) return fail(fmt::format("the account {} has no password", renew->name));
    // A higher version is what marks the new password, say 1 to 2; the password itself is not part
    // of the policy.
    ++held->version;
    return fmt::format("the account {} gets a new password", renew->name);
  }
  const auto& use = std::get<proto::run_as_edit::Use>(edit);
  // Only a single machine is looked up; a tag may be one that no machine carries yet.
  if (auto* machine = std::get_if<proto::run_as_scope::Machine>(&use.scope); machine && !is_machine(machine->id)) {
    return fail("that is no machine of this network");
  }
  const auto where = fmt::format("{} on {}", programs_words(use.programs), scope_words(use.scope));
  auto it = std::find_if(policy.uses.begin(), policy.uses.end(),
                         [&](const auto& u) { return same_use(u, use.scope, use.programs); });
  // The account is an optional inside an optional. Outer empty removes the use, outer set with
  // inner empty means the agent itself, and both set names an account.
  if (!use.account) {
    if (it == policy.uses.end()) return fail(fmt::format("{} has no account of its own", where));
    policy.uses.erase(it);
    return fmt::format("{} no longer has an account of its own", where);
  }
  const auto& account = *use.account;
  if (account && !find_account(policy, *account)) return fail(fmt::format("there is no account {}", *account));
  if (it != policy.uses.end()) {
    // Scope and programs stay the same, so the order holds without sorting.
    it->account = account;
  } else {
    if (policy.uses.size() >= max_run_as_uses) {
      return fail(fmt::format("a network has at most {} uses of accounts", max_run_as_uses));
    }
    policy.uses.push_back(RunAsUse{use.scope, use.programs, account});
    std::sort(policy.uses.begin(), policy.uses.end(),
              [](const auto& a, const auto& b) { return mesh::rules::run_as_use_less(a, b); });
  }
  return account ? fmt::format("{} runs as {}", where, *account) : fmt::format("{} runs as the agent itself", where);
}

proto::Report clean_report(proto::Report report) {
  constexpr std::size_t max_accounts = 64;
  constexpr std::size_t max_name = 40;
  constexpr std::size_t max_problem = 512;
  // Cutting comes first, so of 70 accounts the first 64 are cleaned and kept and the other six are
  // dropped.
  if (report.accounts.size() > max_accounts) report.accounts.resize(max_accounts);
  for (auto& account : report.accounts) {
    account.name = clean_text(account.name, max_name);
    if (account.problem) account.problem = clean_text(*account.problem, max_problem);
  }
  if (report.problem) report.problem = clean_text(*report.problem, max_problem);
  return report;
}

}  // namespace quorvel::server
