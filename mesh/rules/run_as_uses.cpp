#include "mesh/rules/run_as_uses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "mesh/rules/run_as_accounts.hpp"

namespace quorvel::mesh::rules {

namespace {

// How specific a scope is: the machine itself, a tag, all machines.
int rank_of(const proto::RunAsScope& scope) {
  if (std::holds_alternative<proto::run_as_scope::Machine>(scope)) return 2;
  if (std::holds_alternative<proto::run_as_scope::Tag>(scope)) return 1;
  return 0;
}

// The programs a use counts for; none stands for the requests that no use of
// their own program covers.
std::vector<std::optional<std::string>> keys_of(const RunAsUse& use) {
  if (use.programs.empty()) return {std::nullopt};
  return {use.programs.begin(), use.programs.end()};
}

bool covers_key(const RunAsUse& use, const std::optional<std::string>& key) {
  if (!key) return use.programs.empty();
  return std::find(use.programs.begin(), use.programs.end(), *key) != use.programs.end();
}

std::string entry_text(const RunAsUse& use) {
  std::string out = run_as_scope_text(use.scope);
  if (!use.programs.empty()) out += fmt::format(" ({})", fmt::join(use.programs, ", "));
  return out;
}

// The one use for `key` among the uses that count for it.
ChosenUse decide(const std::optional<std::string>& key, const std::vector<const RunAsUse*>& counting) {
  std::vector<std::optional<std::string>> accounts;
  for (const RunAsUse* use : counting)
    if (std::find(accounts.begin(), accounts.end(), use->account) == accounts.end()) accounts.push_back(use->account);
  const proto::RunAsScope& scope = counting.front()->scope;
  if (accounts.size() > 1) {
    std::vector<std::string> entries;
    for (const RunAsUse* use : counting) {
      std::string entry = entry_text(*use);
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
    }
    return ChosenUse{
        key, run_as_account::Refusal{fmt::format("{} choose different accounts", fmt::join(entries, " and "))}, scope};
  }
  if (!accounts.front()) return ChosenUse{key, run_as_account::Own{}, scope};
  return ChosenUse{key, run_as_account::Named{*accounts.front()}, scope};
}

}  // namespace

std::string run_as_scope_text(const proto::RunAsScope& scope) {
  if (const auto* tag = std::get_if<proto::run_as_scope::Tag>(&scope)) return "tag:" + tag->tag;
  if (std::holds_alternative<proto::run_as_scope::Machine>(scope)) return "this machine";
  return "all Windows machines";
}

bool run_as_scope_covers(const proto::RunAsScope& scope, const proto::EndpointId& machine,
                         std::span<const std::string> tags) {
  if (const auto* tag = std::get_if<proto::run_as_scope::Tag>(&scope))
    return std::find(tags.begin(), tags.end(), tag->tag) != tags.end();
  if (const auto* one = std::get_if<proto::run_as_scope::Machine>(&scope)) return one->id == machine;
  return true;
}

Result<RunAsChoice> check_run_as_uses(const RunAsPolicy& policy, const proto::EndpointId& machine,
                                      std::span<const std::string> tags) {
  std::vector<const RunAsUse*> applying;
  for (const RunAsUse& use : policy.uses) {
    if (use.account && std::none_of(policy.accounts.begin(), policy.accounts.end(),
                                    [&](const RunAsAccount& a) { return a.name == *use.account; }))
      return fail(fmt::format("a use names the account {}, which does not exist", *use.account));
    if (run_as_scope_covers(use.scope, machine, tags)) applying.push_back(&use);
  }
  // The most specific rank that names each program.
  std::map<std::optional<std::string>, int> best;
  for (const RunAsUse* use : applying)
    for (const auto& key : keys_of(*use)) {
      auto [it, added] = best.emplace(key, rank_of(use->scope));
      if (!added) it->second = std::max(it->second, rank_of(use->scope));
    }

  RunAsChoice choice;
  for (int rank = 2; rank >= 0; --rank)
    for (const RunAsUse* use : applying) {
      if (rank_of(use->scope) != rank) continue;
      for (const auto& key : keys_of(*use)) {
        if (best.at(key) != rank) continue;
        if (std::any_of(choice.uses.begin(), choice.uses.end(), [&](const ChosenUse& u) { return u.program == key; }))
          continue;
        std::vector<const RunAsUse*> counting;
        for (const RunAsUse* other : applying)
          if (rank_of(other->scope) == rank && covers_key(*other, key)) counting.push_back(other);
        choice.uses.push_back(decide(key, counting));
      }
    }

  for (const RunAsAccount& account : policy.accounts) {
    const bool named = std::any_of(choice.uses.begin(), choice.uses.end(), [&](const ChosenUse& u) {
      const auto* n = std::get_if<run_as_account::Named>(&u.account);
      return n && n->name == account.name;
    });
    if (named)
      choice.accounts.push_back(
          ChosenAccount{account.name, account.version, has_password(account.logon), logon_account(account.logon)});
  }
  return choice;
}

}  // namespace quorvel::mesh::rules
