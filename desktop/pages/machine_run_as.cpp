// The accounts that commands and terminals run as on one machine: the rows
// of its details with the buttons that open a terminal as an account and,
// for admins, the account of the whole machine; and the badge of its row.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/run_as_badge.hpp"
#include "desktop/machines/run_as_jobs.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/ui/choice_fields.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/rules/run_as_uses.hpp"

namespace quorvel::desktop {

namespace {

// Both the form and the badge start from machine_run_as_rows, which turns the loaded policy and
// the machine's report into status rows, or into nullopt when the machine has none to show. The
// form draws those rows, then terminal buttons for the accounts that the policy check yields, and
// last the admin's choice, whose change goes out through start_run_as_job. It opens no terminal
// itself: the account that was clicked is returned to the caller. Nothing is remembered here
// between frames; each draw reads page.data again.
constexpr std::string_view wider_choice = "As the wider choice says";
constexpr std::string_view own_account = "The agent's own account";

// The pointer leads into data.reports, so it must not outlive that data; null means the machine
// has no report.
const proto::Report* report_of(const RunAsData& data, const proto::EndpointId& machine) {
  for (const auto& [id, report] : data.reports)
    if (id == machine) return &report;
  return nullptr;
}

// A Windows machine has rows even without a report; another one needs a report that lists at least
// one account.
bool has_rows(const RunAsData& data, const proto::Device& machine) {
  if (mesh::rules::is_windows_machine(machine)) return true;
  const auto* report = report_of(data, machine.id);
  return report && !report->accounts.empty();
}

std::vector<mesh::rules::RunAsStatusRow> status_rows(const RunAsData& data, const DesktopApp& app,
                                                     const proto::Device& machine) {
  const auto name_of = [&](const proto::EndpointId& id) { return machine_name_or_gone(app.state.machines, id); };
  // The report can be null here, since has_rows lets a Windows machine through without one.
  return mesh::rules::run_as_status_text(data.policy, machine.id, machine.tags, report_of(data, machine.id), name_of);
}

// A use with another kind of scope is not the machine's own, even if it covers the machine: get_if
// then gives null.
bool is_own_use(const proto::RunAsScope& scope, const proto::EndpointId& machine) {
  const auto* own = std::get_if<proto::run_as_scope::Machine>(&scope);
  return own && own->id == machine;
}

void run_as_row(const mesh::rules::RunAsStatusRow& row) {
  status_dot(row.problem ? colour::error : colour::success);
  ImGui::SameLine();
  muted_label(run_as_row_text(row, "Everything"));
}

void open_terminal_as_row(std::span<const std::string> accounts, const proto::Device& machine,
                          std::optional<std::string>& answer) {
  muted_label("Open a terminal as");
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    // The index as ID keeps the buttons apart even if two labels are equal.
    ImGui::PushID(static_cast<int>(i));
    if (icon_button(Icon::terminal, accounts[i], plain_colours)) answer = accounts[i];
    // The text goes through "%s" so that a percent sign in a name is not read as a format.
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip(
          "%s", fmt::format("A terminal on {} as {}, instead of what the machine chooses", machine.name, accounts[i])
                    .c_str());
    ImGui::PopID();
  }
}

// The admin's choice of the account for every program on the machine: a
// use of the machine's own, or none so that a wider use decides.
void whole_machine_choice(RunAsPageState& page, DesktopApp& app, UiContext& ui, const RunAsData& data,
                          const proto::Device& machine) {
  // The prefix keeps account names apart from the two fixed keys: an account called "own" becomes
  // "account:own".
  constexpr std::string_view wider_key = "wider", own_key = "own", account_key = "account:";
  const auto& uses = data.policy.uses;
  // A use limited to certain programs is passed over, as this choice covers the whole machine.
  const auto own = std::find_if(uses.begin(), uses.end(), [&](const mesh::rules::RunAsUse& u) {
    return u.programs.empty() && is_own_use(u.scope, machine.id);
  });
  std::vector<SearchEntry> entries{{std::string(wider_key), std::string(wider_choice)},
                                   {std::string(own_key), std::string(own_account)}};
  for (const auto& account : data.policy.accounts)
    entries.push_back({std::string(account_key) + account.name, account.name});
  // No own use gives "wider", an own use with account "build" gives "account:build", and one
  // without an account gives "own".
  const std::string current = own == uses.end() ? std::string(wider_key)
                              : own->account    ? std::string(account_key) + *own->account
                                                : std::string(own_key);
  std::string chosen = current;
  // While an edit is running the combo is disabled, so no second one can start from here.
  const bool busy = page.edit_job.has_value();
  ImGui::BeginDisabled(busy);
  searchable_combo(fmt::format("##run-as-{}", machine.name).c_str(), "Choose", 260, chosen, entries);
  ImGui::EndDisabled();
  refused_hover(busy ? std::optional<std::string_view>("A change of the accounts is still being made") : std::nullopt);
  // Without a new pick chosen still equals current, so drawing the form sends no edit.
  if (chosen == current) return;
  proto::run_as_edit::Use use{proto::run_as_scope::Machine{machine.id}, {}, std::nullopt};
  if (chosen == own_key) {
    // This sets the outer optional with an empty one inside, meaning the agent's own account; a
    // bare nullopt would leave it unset, which removes the machine's use.
    use.account = std::optional<std::string>();
  } else if (chosen.starts_with(account_key)) {
    // "account:build" loses its first 8 characters and leaves "build".
    use.account = std::optional<std::string>(chosen.substr(account_key.size()));
  } else if (own == uses.end()) {
    // Nothing of its own to remove: the wider choice decides already.
    return;
  }
  start_run_as_job(page, app, ui, {proto::RunAsEdit{std::move(use)}}, std::nullopt);
}

}  // namespace

std::optional<std::vector<mesh::rules::RunAsStatusRow>> machine_run_as_rows(const RunAsPageState& page,
                                                                            const DesktopApp& app,
                                                                            const proto::Device& machine) {
  if (!page.data.value || !has_rows(*page.data.value, machine)) return std::nullopt;
  return status_rows(*page.data.value, app, machine);
}

std::optional<std::string> run_as_choice_form(RunAsPageState& page, DesktopApp& app, UiContext& ui,
                                              const proto::Device& machine) {
  const auto rows = machine_run_as_rows(page, app, machine);
  if (!rows) return std::nullopt;
  // Rows exist only when page.data has a value, so it can be read here.
  const RunAsData& data = *page.data.value;
  ImGui::PushID("run-as");
  vspace(8);
  plain_label("Commands and terminals run as");
  for (const auto& row : *rows) run_as_row(row);
  std::optional<std::string> answer;
  std::vector<std::string> accounts;
  // If the check yields no choice, the list stays empty and the terminal buttons are left out.
  if (auto choice = mesh::rules::check_run_as_uses(data.policy, machine.id, machine.tags))
    for (const auto& account : choice->accounts) accounts.push_back(account.name);
  if (!accounts.empty() && machine.online && (machine.access.bits & proto::Permissions::shell) != 0) {
    vspace(4);
    open_terminal_as_row(accounts, machine, answer);
  }
  if (app.state.is_admin()) {
    vspace(4);
    whole_machine_choice(page, app, ui, data, machine);
  }
  if (page.error) notice_box(colour::error, *page.error);
  ImGui::PopID();
  return answer;
}

std::optional<RunAsBadge> run_as_account_status(const RunAsPageState& page, const DesktopApp& app,
                                                const proto::Device& machine) {
  if (!page.data.value) return std::nullopt;
  const auto& policy = page.data.value->policy;
  // With neither accounts nor uses in the policy there is no badge, though the form can still show
  // rows for a Windows machine.
  if (policy.accounts.empty() && policy.uses.empty()) return std::nullopt;
  const auto rows = machine_run_as_rows(page, app, machine);
  if (!rows) return std::nullopt;
  return run_as_badge(*rows);
}

}  // namespace quorvel::desktop
