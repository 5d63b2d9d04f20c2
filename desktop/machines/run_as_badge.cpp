#include "desktop/machines/run_as_badge.hpp"

#include <fmt/format.h>

namespace quorvel::desktop {

namespace {
constexpr std::string_view nothing_chosen = "nothing chosen";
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
    return RunAsBadge{"as " + row.account.substr(0, row.account.find(' ')), colour::muted, std::move(tooltip)};
  }
  return std::nullopt;
}

}  // namespace quorvel::desktop
