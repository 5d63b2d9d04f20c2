/*
 * Reads, checks, writes and edits the run-as policy. Decoding ends in the full check of the
 * settings, so a policy that comes out of it has sorted lists without duplicates, and uses that
 * name existing accounts. Encoding does not check, so a policy built by hand should pass
 * check_run_as_settings first. The machine helpers look only at uses whose scope is a single
 * machine.
 */
#include "mesh/rules/run_as.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/rules/run_as_accounts.hpp"
#include "mesh/rules/run_as_order.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

// "own" stands for the agent's own account where people choose one.
bool is_account_name(std::string_view name) {
  return !name.empty() && name.size() <= max_run_as_name_bytes && name.front() != '-' && name != "own" &&
         std::all_of(name.begin(), name.end(), name_char);
}

bool has_blank(std::string_view text) {
  // Walks whole code points, so that white space encoded in several bytes is found too.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (is_unicode_space(next_code_point(text, i, length))) return true;
    i += length;
  }
  return false;
}

const Bytes32* bound_machine(const RunAsUse& use) {
  const auto* machine = std::get_if<proto::run_as_scope::Machine>(&use.scope);
  return machine ? &machine->id : nullptr;
}

}  // namespace

// "C:\Tools\SqlCmd.EXE" in quotes loses the quotes, then the path, giving SqlCmd.EXE, then
// sqlcmd.exe and finally sqlcmd. The result can be empty, as for ".exe".
std::string program_name(std::string_view text) {
  std::string_view t = trim_space(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (const std::size_t last = t.find_last_of("\\/"); last != std::string_view::npos) t.remove_prefix(last + 1);
  std::string out = ascii_lower(t);
  if (out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

Result<void> check_use_programs(std::span<const std::string> programs) {
  if (programs.size() > max_use_programs) return fail(fmt::format("a use names at most {} programs", max_use_programs));
  // A name must come through program_name unchanged, so one program has one spelling. "a.exe" is
  // refused because it would become "a".
  for (const std::string& p : programs)
    if (p.empty() || p.size() > max_program_name_bytes || has_blank(p) || program_name(p) != p)
      return fail(fmt::format("{} is not a program's name, such as sqlcmd or powershell", p));
  // Strictly rising order rules out duplicates as well: "cmd" after "cmd" fails.
  for (std::size_t i = 1; i < programs.size(); ++i)
    if (!(programs[i - 1] < programs[i])) return fail("the programs of a use are sorted, each once");
  return {};
}

Result<void> check_run_as_settings(const RunAsPolicy& policy) {
  // The limits come first and bound the work of the loops below, which search the accounts once
  // for each use.
  if (policy.accounts.size() > max_run_as_accounts || policy.uses.size() > max_run_as_uses)
    return fail("too many accounts or uses");
  for (const RunAsAccount& a : policy.accounts) {
    if (!is_account_name(a.name))
      return fail(fmt::format("{} cannot name an account: use lower-case letters, digits and dashes", a.name));
    QV_TRY(check_run_as_account_entry(has_password(a.logon), logon_account(a.logon)));
    // A version counts passwords kept for an account, so without a password it must be 0.
    if (!has_password(a.logon) && a.version != 0)
      return fail(fmt::format("{} has no password, so no password version", a.name));
  }
  for (std::size_t i = 1; i < policy.accounts.size(); ++i)
    if (!(policy.accounts[i - 1].name < policy.accounts[i].name)) return fail("accounts are sorted by name, each once");
  for (const RunAsUse& u : policy.uses) {
    QV_TRY(check_use_programs(u.programs));
    if (const auto* tag = std::get_if<proto::run_as_scope::Tag>(&u.scope);
        tag && (tag->tag.empty() || tag->tag.size() > max_run_as_tag_bytes))
      return fail("a tag of a use is empty or too long");
    // A use without an account is valid and means the agent's own.
    if (u.account && std::none_of(policy.accounts.begin(), policy.accounts.end(),
                                  [&](const RunAsAccount& a) { return a.name == *u.account; }))
      return fail(fmt::format("a use names the account {}, which does not exist", *u.account));
  }
  for (std::size_t i = 1; i < policy.uses.size(); ++i)
    if (!run_as_use_less(policy.uses[i - 1], policy.uses[i]))
      return fail("uses are sorted by scope and programs, each once");
  return {};
}

Result<RunAsPolicy> decode_run_as_part(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return RunAsPolicy{};
  auto decoded = proto::decode_body_with_rest<RunAsPolicy>(bytes);
  // Leftover bytes count as unreadable; ignoring them would mean acting on only part of a policy.
  if (!decoded || !decoded->rest.empty()) return fail(std::string(run_as_unreadable));
  if (auto checked = check_run_as_settings(decoded->value); !checked)
    return fail(fmt::format("{} ({})", run_as_unreadable, checked.error().text()));
  return std::move(decoded->value);
}

ByteString encode_run_as_part(const RunAsPolicy& policy) {
  // The empty policy has one form, no bytes, which decode_run_as_part turns back into an empty
  // policy.
  if (policy.accounts.empty() && policy.uses.empty()) return {};
  return proto::encode_body(policy);
}

// A machine appears once for each use bound to it, so it can repeat when its uses differ in
// programs.
std::vector<Bytes32> run_as_machines(const RunAsPolicy& policy) {
  std::vector<Bytes32> out;
  for (const RunAsUse& u : policy.uses)
    if (const Bytes32* id = bound_machine(u)) out.push_back(*id);
  return out;
}

// Uses for all machines or for a tag stay, and so do the accounts, even those no use names any
// more. The remaining uses keep their order, so a sorted policy stays sorted.
void drop_run_as_machines(RunAsPolicy& policy, std::span<const Bytes32> machines) {
  std::erase_if(policy.uses, [&](const RunAsUse& u) {
    const Bytes32* id = bound_machine(u);
    return id && std::find(machines.begin(), machines.end(), *id) != machines.end();
  });
}

}  // namespace quorvel::mesh::rules
