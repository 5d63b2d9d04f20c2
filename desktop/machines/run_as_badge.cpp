/*
 * Turns the policy and the status rows of run-as accounts into short texts for the desktop pages.
 * The label functions each handle one value and fall back to a fixed phrase when a machine is not
 * found or a program list is empty. The badge joins the row texts into its tooltip first, and a
 * problem in any row then wins over the account's name.
 */
#include "desktop/machines/run_as_badge.hpp"

#include <fmt/format.h>

namespace quorvel::desktop {

namespace {
// Compared with a row's `source`, so the two texts must stay equal for the badge to pass such a
// row over.
constexpr std::string_view nothing_chosen = "nothing chosen";
}

std::string machine_name_or_gone(const std::vector<proto::Device>& machines, const proto::EndpointId& id) {
  for (const auto& m : machines)
    if (m.id == id) return m.name;
  return "a machine that is gone";
}

std::string run_as_scope_label(const proto::RunAsScope& scope, const std::vector<proto::Device>& machines) {
  if (std::holds_alternative<proto::run_as_scope::All>(scope)) return "all Windows machines";
  if (const auto* tag = std::get_if<proto::run_as_scope::Tag>(&scope)) return "tag:" + tag->tag;
  return machine_name_or_gone(machines, std::get<proto::run_as_scope::Machine>(scope).id);
}

std::string run_as_programs_label(const std::vector<std::string>& programs) {
  return programs.empty() ? std::string("everything") : fmt::format("{}", fmt::join(programs, ", "));
}

std::string run_as_row_text(const mesh::rules::RunAsStatusRow& row, std::string_view every) {
  std::string text =
      fmt::format("{}: {} {}", row.programs ? std::string_view(*row.programs) : every, row.account, row.source);
  if (row.problem) text = fmt::format("{} - {}", text, *row.problem);
  return text;
}

std::optional<RunAsBadge> run_as_badge(std::span<const mesh::rules::RunAsStatusRow> rows) {
  std::string tooltip;
  bool problem = false;
  for (const auto& row : rows) {
    if (!tooltip.empty()) tooltip += '\n';
    tooltip += run_as_row_text(row, "everything");
    if (row.problem) problem = true;
  }
  if (problem) return RunAsBadge{"account problem", colour::error, std::move(tooltip)};
  for (const auto& row : rows) {
    if (row.programs || row.source == nothing_chosen) continue;
    if (row.account.starts_with("the agent's own")) return std::nullopt;
    // Cut at the first space: "alice (local)" gives "as alice". Without a space find returns npos
    // and the account stays whole.
    return RunAsBadge{"as " + row.account.substr(0, row.account.find(' ')), colour::muted, std::move(tooltip)};
  }
  return std::nullopt;
}

}  // namespace quorvel::desktop
