#pragma once
// The texts that tell which account runs commands on a machine: one line per
// status row of its accounts, and the badge of its row in the machine list.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/palette.hpp"
#include "mesh/rules/run_as_status.hpp"

namespace quorvel::desktop {

// "{programs}: {account} {source}", with "{} - {}" and the problem after it
// when the row has one; `every` stands for a row of every program.
std::string run_as_row_text(const mesh::rules::RunAsStatusRow& row, std::string_view every);

// The machine's name among `machines`, or "a machine that is gone".
std::string machine_name_or_gone(const std::vector<proto::Device>& machines, const proto::EndpointId& id);
// Where a use applies: "all Windows machines", "tag:" and the tag, or the
// machine's name.
std::string run_as_scope_label(const proto::RunAsScope& scope, const std::vector<proto::Device>& machines);
// The programs of a use, or "everything" for none.
std::string run_as_programs_label(const std::vector<std::string>& programs);

struct RunAsBadge {
  std::string text;
  Rgba colour;
  // One line per row.
  std::string tooltip;
};

// "account problem" when a row has a problem; otherwise "as" and the account
// of the first row for every program that something chose, unless that is
// the agent's own; none when no row says more.
std::optional<RunAsBadge> run_as_badge(std::span<const mesh::rules::RunAsStatusRow> rows);

}  // namespace quorvel::desktop
