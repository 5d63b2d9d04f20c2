#pragma once
// The Access page's "Who can do what": what the rules add up to for each
// device of each person on each machine, by person or by machine, grouped
// by what the members may do, searchable and shown 25 rows at a time.
// Pointing at a name shows the rules behind that pair.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/people/access_state.hpp"
#include "desktop/people/effective_access.hpp"
#include "mesh/names/exits.hpp"
#include "mesh/names/subnets.hpp"

namespace quorvel::desktop {

// The view's table, worked out again only when what it is made of changed.
// `changes` are the counts of changes of the page's rules and of the
// network's data: while they stay, the sources are not even compared.
// What the signed rules route is compared each time: it comes from page
// data of its own, whose loads move neither count.
const EffectiveTable& access_table_data(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes,
                                        const AccessRules& loaded, const std::vector<proto::PortRule>& port_rules,
                                        const RoutedRules& routed, const std::vector<proto::Device>& devices,
                                        const proto::Device* this_device);

// The heading's two pieces: the title with its explanation, and the choice
// between "By person" (0) and "By machine" (1, also any other value).
void access_summary_title();
void access_summary_grouping(std::uint8_t& grouping);

// "{} on {}", the access in one sentence, and each rule behind it.
void access_cell_popup(std::string_view label, const proto::Device& device, const proto::Device& machine,
                       std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                       const RoutedRules& routed, std::span<const proto::User> people);
// The lines of the pop-up below its title and sentence.
std::vector<std::string> rules_behind(const proto::Device& device, const proto::Device& machine,
                                      std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                                      const RoutedRules& routed, std::span<const proto::User> people);

// Above the rows: the title with its explanation, then the arrangement
// ("By person" or "By machine") with the search beside it.
void effective_section_top(AccessGridView& view);
// The first `shown` rows of the chosen arrangement of what `kept` holds,
// each in a frame of its own with a line between them.
void effective_grid(AccessGridView& view, const EffectiveTable& table, const TableView& kept, std::size_t shown,
                    const proto::Device* this_device);

// The section: heading, search, the table or what stands instead, "Show more".
void effective_access_table(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes,
                            const AccessRules& loaded, const std::vector<proto::PortRule>& port_rules,
                            const RoutedRules& routed, const std::vector<proto::Device>& devices,
                            const proto::Device* this_device);
// The routed part of the rules from the page data that holds it: the
// networks behind machines, the exits (either may not have come yet) and
// the network's map.
RoutedRules routed_rules(const mesh::names::SubnetView* subnets, const mesh::names::ExitView* exits,
                         const std::optional<proto::Map>& map);

}  // namespace quorvel::desktop
