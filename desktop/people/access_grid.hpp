#pragma once
// The effective-access grid: for each person (and each device of nobody)
// and each machine, what the rules together let them do there and which
// ports they may reach. It answers "who reaches which machine, and how"
// from the same rules the page lists.

#include <span>
#include <string>
#include <vector>

#include "desktop/people/access_state.hpp"

namespace quorvel::desktop {

// Only the pairs that some rule opens, people in display order, machines
// in list order.
std::vector<AccessCell> effective_access(std::span<const proto::Rule> rules,
                                         std::span<const proto::PortRule> port_rules,
                                         std::span<const proto::User> people, std::span<const proto::Device> devices);

// The view's cells, worked out again only when what they are made of changed.
// `changes` are the counts of changes of the page's rules and of the
// network's data: while they stay, the sources are not even compared.
const std::vector<AccessCell>& grid_cells(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes,
                                          const AccessRules& loaded, const std::vector<proto::PortRule>& port_rules,
                                          const std::vector<proto::Device>& devices);

void access_grid(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes, const AccessRules& loaded,
                 const std::vector<proto::PortRule>& port_rules, const std::vector<proto::Device>& devices);

}  // namespace quorvel::desktop
