#include "mesh/rules/run_as_status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/rules/run_as_accounts.hpp"
#include "mesh/rules/run_as_uses.hpp"

namespace quorvel::mesh::rules {

namespace {

constexpr std::string_view own_account = "the agent's own account";
constexpr std::string_view not_reported = "not confirmed: the machine is offline or its agent needs an update";
constexpr std::string_view not_confirmed = "not confirmed yet";
constexpr std::string_view waits_for_password = "waits for the newest password from an admin";

const RunAsAccount* find_account(const RunAsPolicy& policy, std::string_view name) {
  for (const RunAsAccount& a : policy.accounts)
    if (a.name == name) return &a;
  return nullptr;
}

const proto::AccountState* state_of(const proto::Report& report, std::string_view name) {
  for (const auto& state : report.accounts)
    if (state.name == name) return &state;
  return nullptr;
}

// The machine holds the account's current password, as far as it reported.
bool holds_password(const proto::Report* report, const RunAsAccount& account) {
  if (!report) return false;
  const auto* state = state_of(*report, account.name);
  return state && state->version >= account.version;
}

std::string source_of(const proto::RunAsScope& scope,
                      const std::function<std::string(const proto::EndpointId&)>& name_of) {
  if (const auto* machine = std::get_if<proto::run_as_scope::Machine>(&scope)) return "from " + name_of(machine->id);
  return "from " + run_as_scope_text(scope);
}

// Why commands on the machine may not run as `account` yet, if anything.
std::optional<std::string> account_problem(const RunAsAccount& account, const proto::Report* report) {
  if (!report) return std::string(not_reported);
  if (report->problem) return report->problem;
  const auto* state = state_of(*report, account.name);
  if (!state) return std::string(not_confirmed);
  if (state->problem) return state->problem;
  if (has_password(account.logon) && state->version < account.version) return std::string(waits_for_password);
  return std::nullopt;
}

RunAsStatusRow row_of(const RunAsPolicy& policy, const ChosenUse& use, const proto::Report* report,
                      const std::function<std::string(const proto::EndpointId&)>& name_of) {
  RunAsStatusRow row{std::string(own_account), source_of(use.scope, name_of), use.program, std::nullopt};
  if (report && report->problem) row.problem = report->problem;
  if (const auto* refusal = std::get_if<run_as_account::Refusal>(&use.account)) {
    row.account = "no account";
    row.problem = refusal->text;
  } else if (const auto* named = std::get_if<run_as_account::Named>(&use.account)) {
    if (const RunAsAccount* account = find_account(policy, named->name)) {
      row.account = fmt::format("{} ({})", account->name, logon_account(account->logon));
      row.problem = account_problem(*account, report);
    }
  }
  return row;
}

}  // namespace

Result<std::vector<std::string>> parse_program_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(", ", start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::string name = program_name(piece);
      // Quotes or a path with nothing after its last separator.
      if (name.empty()) return fail(fmt::format("{} is not a program's name, such as sqlcmd or powershell", piece));
      names.push_back(std::move(name));
    }
    start = end + 1;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  QV_TRY(check_use_programs(names));
  return names;
}

std::string run_as_account_label(std::string_view account, bool with_password) {
  if (with_password) return fmt::format("{} (with a password kept on the machine)", account);
  if (account.ends_with('$')) return fmt::format("{} (managed service account)", account);
  if (windows_keeps_password(account)) return fmt::format("{} (built-in)", account);
  return fmt::format("{} (no password: this machine only)", account);
}

Result<void> check_run_as_account(std::string_view account, bool with_password) {
  if (auto usual = check_run_as_account_name(account); !usual || *usual != account)
    return fail(fmt::format("the account {} is not written in the usual form", account));
  return check_run_as_account_entry(with_password, account);
}

bool is_windows_machine(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Agent && device.info.os == "windows";
}

std::vector<const proto::Device*> machines_choosing_account(const RunAsPolicy& policy, std::string_view name,
                                                            std::span<const proto::Device> devices) {
  std::vector<const proto::Device*> out;
  for (const proto::Device& device : devices) {
    if (!is_windows_machine(device)) continue;
    auto choice = check_run_as_uses(policy, device.id, device.tags);
    if (choice && std::any_of(choice->accounts.begin(), choice->accounts.end(),
                              [&](const ChosenAccount& a) { return a.name == name; }))
      out.push_back(&device);
  }
  return out;
}

std::vector<const proto::Device*> machines_waiting_for_password(
    const RunAsPolicy& policy, std::string_view name, std::span<const proto::Device> devices,
    std::span<const std::pair<proto::EndpointId, proto::Report>> reports) {
  std::vector<const proto::Device*> out;
  const RunAsAccount* account = find_account(policy, name);
  if (!account || !has_password(account->logon)) return out;
  for (const proto::Device* device : machines_choosing_account(policy, name, devices)) {
    const auto report =
        std::find_if(reports.begin(), reports.end(), [&](const auto& r) { return r.first == device->id; });
    if (!holds_password(report == reports.end() ? nullptr : &report->second, *account)) out.push_back(device);
  }
  return out;
}

std::vector<RunAsStatusRow> run_as_status_text(const RunAsPolicy& policy, const proto::EndpointId& machine,
                                               std::span<const std::string> tags, const proto::Report* report,
                                               const std::function<std::string(const proto::EndpointId&)>& name_of) {
  std::vector<RunAsStatusRow> rows;
  auto choice = check_run_as_uses(policy, machine, tags);
  if (!choice) {
    rows.push_back(RunAsStatusRow{std::string(own_account), "nothing chosen", std::nullopt, choice.error().text()});
    return rows;
  }
  const auto everything =
      std::find_if(choice->uses.begin(), choice->uses.end(), [](const ChosenUse& u) { return !u.program; });
  if (everything == choice->uses.end()) {
    rows.push_back(RunAsStatusRow{std::string(own_account), "nothing chosen", std::nullopt, std::nullopt});
    if (report && report->problem) rows.back().problem = report->problem;
  } else {
    rows.push_back(row_of(policy, *everything, report, name_of));
  }
  // One row per account and scope, with the programs it gives them.
  std::vector<std::pair<const ChosenUse*, std::vector<std::string>>> groups;
  for (const ChosenUse& use : choice->uses) {
    if (!use.program) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.first->account == use.account && g.first->scope == use.scope;
    });
    if (group == groups.end()) {
      groups.emplace_back(&use, std::vector<std::string>{*use.program});
    } else {
      group->second.push_back(*use.program);
    }
  }
  for (const auto& [use, programs] : groups) {
    RunAsStatusRow row = row_of(policy, *use, report, name_of);
    row.programs = fmt::format("{}", fmt::join(programs, ", "));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quorvel::mesh::rules
