/*
 * Draws who can do what: a searchable table with a row per person or per machine, each row's
 * members gathered into groups of equal access and shown as chips. Each frame
 * effective_access_table gets the table from access_table_data, draws the controls, filters by the
 * search and draws the rows that fit the page count. AccessGridView carries the state between
 * frames: the copied sources, the table that points into them, the search, the pages and the
 * groups flipped from their default. Pointing at a chip works out the access of that one pair
 * again and lists the rules behind it.
 */
#include "desktop/people/access_table.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <map>

#include "desktop/people/people_texts.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/privnet/names_jobs.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/rows.hpp"
#include "desktop/ui/searchable_combo.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/names/network_map.hpp"
#include "mesh/rules/machine_endpoints.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

using mesh::rules::selector_matches;

// Chips of a group shown before "{} more".
constexpr std::size_t chips_at_first = 12;

// How a row of people names itself: the person, or what the devices of no
// person are ("Admin devices", "Belongs to nobody").
std::string row_title(const EffectiveRow& row) { return row.name ? *row.name : row.label; }

std::string device_names(const EffectiveRow& row) {
  std::vector<std::string> names;
  for (const auto* d : row.devices) names.push_back(d->name);
  return join_names(names);
}

// Under the title: which of the person's devices the row is for.
std::string row_detail(const EffectiveRow& row) {
  // A row with no person already has its label as the title, so it shows its device names here
  // instead of the same words twice. The same goes for a person whose label equals the name.
  if (!row.label.empty() && row.name && row.label != *row.name) return row.label;
  return device_names(row);
}

// Only lives for one header call: it borrows the AccessGroup and the words, so both must outlast
// it. `total` is the number of members in the whole row, against which the group's own size is
// worded.
struct Group {
  const AccessGroup& group;
  std::size_t total;
  std::string_view singular, plural;
  bool collapsible = false;
};

// The sentence of the group's access, how many it holds, and for a group
// that folds, its "Hide" or "Show"; true when that link was clicked.
bool access_group_header(const Group& g, bool collapsed) {
  ImGui::PushFont(ui_fonts().semibold14);
  coloured_label(describe_machine_access(g.group.access), g.collapsible ? colour::muted : colour::text);
  ImGui::PopFont();
  const std::size_t n = g.group.members.size();
  std::string count;
  // Of 5 machines in the row, a group of 1 reads "1 machine", one of 3 "3 machines" and one of 5
  // "all 5 machines". When the row has just one member, the count says nothing new and is left
  // out.
  if (n == 1)
    count = g.total == 1 ? std::string() : fmt::format("1 {}", g.singular);
  else
    count = n == g.total ? fmt::format("all {} {}", n, g.plural) : fmt::format("{} {}", n, g.plural);
  if (!count.empty()) muted_label(count);
  if (!g.collapsible) return false;
  // Without a count the link starts a line of its own under the sentence.
  if (!count.empty()) ImGui::SameLine();
  return text_button(collapsed ? "Show" : "Hide");
}

struct Chip {
  std::string label;
  ChipKind kind = ChipKind::plain;
  std::optional<std::string> avatar_key;
};

// The width a chip will take, needed before it is drawn to decide whether it still fits on the
// line. The text counts for at most 260 points, then comes 10 of padding on the right and on the
// left 10, or 24 when a status mark or an avatar stands there. A plain text of 50 points gives 70,
// a marked one 84. If tab_chip draws with other measures, the wrapping goes wrong.
float chip_width(const Chip& chip) {
  ImFont* font = ui_fonts().text13 ? ui_fonts().text13 : ImGui::GetFont();
  const float w = std::min(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, chip.label.c_str()).x, points(260));
  const bool marked = chip.kind != ChipKind::plain || chip.avatar_key;
  return w + points(marked ? 24 : 10) + points(10);
}

// How many of a group's `count` chips are shown.
std::size_t chips_shown(std::size_t count, bool expanded) { return expanded ? count : std::min(count, chips_at_first); }

// The chips shown of `count`, one after another, wrapping at the area's
// edge; `hover` is called for the chip under the pointer. True when
// "{} more" or "Show less" was clicked.
bool access_chip_list(std::span<const Chip> chips, std::size_t count, const std::function<void(std::size_t)>& hover) {
  const float left = ImGui::GetCursorScreenPos().x;
  const float right = left + ImGui::GetContentRegionAvail().x;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const std::size_t shown = chips.size();
  float x = left;
  for (std::size_t i = 0; i < shown; ++i) {
    const float w = chip_width(chips[i]);
    // ImGui puts each item on a new line unless told otherwise, so only a chip that fits asks for
    // the same line. With 200 of room, a gap of 8 and chips of 84, the second starts at 92 and
    // ends at 176; the third would end at 268 and wraps. The first chip is placed at the left even
    // if it is wider than the area.
    if (i > 0 && x + w <= right)
      same_line_at(x);
    else
      x = left;
    // Chips may carry the same label, so the position keeps their ImGui ids apart.
    ImGui::PushID(static_cast<int>(i));
    std::optional<AvatarLook> look;
    if (chips[i].avatar_key) look = AvatarLook{chips[i].label, *chips[i].avatar_key};
    tab_chip(chips[i].label, chips[i].kind, look);
    ImGui::PopID();
    // Asks about the item drawn last, so no other item may come between the chip and this test.
    if (ImGui::IsItemHovered()) hover(i);
    x += w + gap;
  }
  if (count <= chips_at_first) return false;
  // Of 20 members with 12 shown the link reads "8 more"; with all 20 shown it reads "Show less". A
  // list of 12 or fewer has returned above without a link.
  const std::string link = shown < count ? fmt::format("{} more", count - shown) : "Show less";
  ImGui::SameLine();
  return text_button(link);
}

// The group keys of the view's set of groups opened or closed against
// their default, and of chip lists expanded.
std::string group_key(std::string_view row, const EffectiveAccess& access, std::string_view what) {
  // The access itself is part of the key, so a group whose permission or ports change gets a new
  // key and goes back to its default state. `what` keeps folding ("fold") apart from the expanded
  // chip list ("more") in the one set.
  return fmt::format("{}|{}|{}|{}", row, access.allow, proto::format_ports(proto::Ports{access.ports}), what);
}

// Erase returns 0 when the key was not there, and only then is it put in.
void toggle(std::set<std::string>& set, const std::string& key) {
  if (!set.erase(key)) set.insert(key);
}

// One row: its cell at the left, and its groups of members at the right.
struct RowGroups {
  // What row_columns needs to draw either arrangement, so that the by-person and by-machine rows
  // share one drawing routine. The callbacks capture locals of the row function by reference and
  // must not be kept past its call. `hover` gets a group and the position of a chip within that
  // group's members.
  std::string key;
  std::vector<AccessGroup> groups;
  std::size_t total = 0;
  std::string_view singular, plural;
  // The first chips of a group, as many as asked for.
  std::function<std::vector<Chip>(const AccessGroup&, std::size_t)> chips_of;
  std::function<void(const AccessGroup&, std::size_t)> hover;
};

void row_columns(AccessGridView& view, const std::function<void()>& cell, const RowGroups& r) {
  std::vector<std::size_t> sizes;
  for (const auto& g : r.groups) sizes.push_back(g.members.size());
  person_row_columns(cell, sizes, [&](std::size_t i, std::size_t) {
    const auto& g = r.groups[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::BeginGroup();
    // Who may do nothing there folds away, folded at first.
    const bool collapsible = !g.access.has_access() && r.groups.size() > 1;
    const auto fold_key = group_key(r.key, g.access, "fold");
    // The set holds departures from the default, so for a group that folds a key in it means
    // opened. A row's only group does not fold, which keeps its members in view.
    const bool collapsed = collapsible && !view.flipped.contains(fold_key);
    // `collapsed` was read before the click, so the group opens or closes in the next frame.
    if (access_group_header({g, r.total, r.singular, r.plural, collapsible}, collapsed)) toggle(view.flipped, fold_key);
    if (!collapsed) {
      const auto more_key = group_key(r.key, g.access, "more");
      // Only the chips to be shown are built, while the full member count goes to access_chip_list
      // for the "more" link.
      const auto chips = r.chips_of(g, chips_shown(g.members.size(), view.flipped.contains(more_key)));
      if (access_chip_list(chips, g.members.size(), [&](std::size_t c) { r.hover(g, c); }))
        toggle(view.flipped, more_key);
    }
    ImGui::EndGroup();
    ImGui::PopID();
  });
}

void popup_tooltip(const std::function<void()>& body) {
  ImGui::BeginTooltip();
  body();
  ImGui::EndTooltip();
}

// Draws one row of people against the machines the search kept. `r` is the row's place in the full
// table, so its ImGui id and its group keys stay the same while the search changes.
void by_person_row(AccessGridView& view, const EffectiveTable& table, const TableView& kept, std::size_t r,
                   const proto::Device* this_device) {
  const auto& row = table.rows[r];
  std::vector<std::uint32_t> cells;
  // The cells follow the order of kept.machines, so a group's members are positions in that list
  // and not in table.machines. With kept machines 2, 5 and 7, member 1 is table.machines[5].
  for (const auto m : kept.machines) cells.push_back(row.cells[m]);
  const std::string title = row_title(row);
  const std::string detail = row_detail(row);
  RowGroups groups{fmt::format("p{}", r), group_cells(table.values, cells), kept.machines.size(), "machine",
                   "machines"};
  groups.chips_of = [&](const AccessGroup& g, std::size_t count) {
    std::vector<Chip> chips;
    for (std::size_t k = 0; k < count; ++k) {
      const auto i = g.members[k];
      const auto& machine = *table.machines[kept.machines[i]];
      Chip chip{machine.name, machine.online ? ChipKind::online : ChipKind::offline, std::nullopt};
      if (!g.access.ports.empty())
        chip.label = fmt::format("{} \u00B7 {}", machine.name, proto::format_ports(proto::Ports{g.access.ports}));
      chips.push_back(std::move(chip));
    }
    return chips;
  };
  // The row's first device stands for the row in the popup, so a row must have at least one
  // device.
  groups.hover = [&](const AccessGroup& g, std::size_t c) {
    popup_tooltip([&] {
      access_cell_popup(title, *row.devices.front(), *table.machines[kept.machines[g.members[c]]], view.rules,
                        view.port_rules, view.routed, view.people);
    });
  };
  ImGui::PushID(static_cast<int>(r));
  row_columns(
      view,
      [&] {
        person_row({title, detail, row.holds_this_device && this_device,
                    AvatarLook{title, row.email.empty() ? std::string_view(title) : std::string_view(row.email)}});
      },
      groups);
  ImGui::PopID();
}

// Draws one machine against the rows of people the search kept. `entries` and `access` are filled
// side by side in the order of kept.rows, so one index, the `entry` of a listed person, leads into
// all three.
void by_machine_row(AccessGridView& view, const EffectiveTable& table, const TableView& kept, std::size_t m) {
  const auto& machine = *table.machines[m];
  std::vector<PersonDevice> entries;
  std::vector<EffectiveAccess> access;
  for (const auto r : kept.rows) {
    const auto& row = table.rows[r];
    entries.push_back({row_title(row), row.devices.front(),
                       row.email.empty() ? std::nullopt : std::optional<std::string>(row.email)});
    access.push_back(table.cell(r, m));
  }
  const auto listed = list_people_of_machine(entries, access);
  // group_cells works on numbers that stand for access values. The by-person row has them ready in
  // the table; here the access is gathered down a column, so it gets a numbering of its own.
  AccessValues values;
  std::vector<std::uint32_t> cells;
  for (const auto& l : listed) cells.push_back(values.intern(access[l.entry]));
  const auto label_of = [&](const ListedPerson& l) {
    const auto& row = table.rows[kept.rows[l.entry]];
    // A marked person gets the device names after the label, so "Ann" becomes "Ann · laptop".
    return l.marked ? fmt::format("{} \u00B7 {}", entries[l.entry].label, device_names(row)) : entries[l.entry].label;
  };
  // The total counts the listed people and not the kept rows, so "all" in a group's header refers
  // to what this row lists.
  RowGroups groups{fmt::format("m{}", m), group_cells(values, cells), listed.size(), "person", "people"};
  groups.chips_of = [&](const AccessGroup& g, std::size_t count) {
    std::vector<Chip> chips;
    for (std::size_t k = 0; k < count; ++k) {
      const auto& l = listed[g.members[k]];
      const auto& row = table.rows[kept.rows[l.entry]];
      chips.push_back({label_of(l), ChipKind::plain, row.email.empty() ? entries[l.entry].label : row.email});
    }
    return chips;
  };
  groups.hover = [&](const AccessGroup& g, std::size_t c) {
    const auto& l = listed[g.members[c]];
    popup_tooltip([&] {
      access_cell_popup(label_of(l), *entries[l.entry].device, machine, view.rules, view.port_rules, view.routed,
                        view.people);
    });
  };
  ImGui::PushID(static_cast<int>(m));
  row_columns(
      view, [&] { machine_row(machine); }, groups);
  ImGui::PopID();
}

}  // namespace

// Returns the table kept in the view, worked out again only when its sources differ. The
// reference, and the pointers inside the table, hold until the next call that rebuilds it.
const EffectiveTable& access_table_data(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes,
                                        const AccessRules& loaded, const std::vector<proto::PortRule>& port_rules,
                                        const RoutedRules& routed, const std::vector<proto::Device>& devices,
                                        const proto::Device* this_device) {
  const std::optional<proto::EndpointId> me = this_device ? std::optional(this_device->id) : std::nullopt;
  // The cheap way out for most frames. The networks and exits in `routed` and this device are
  // compared even while the counts stand still, since the two counts alone do not decide it here.
  if (view.table && view.compared_at == changes && view.this_device == me && view.routed == routed) return *view.table;
  // Noted before the full comparison, so that a count that moved without changing any data costs
  // one comparison and not one in every frame.
  view.compared_at = changes;
  if (view.table && view.rules == loaded.rules && view.port_rules == port_rules && view.routed == routed &&
      view.people == loaded.people && view.devices == devices && view.this_device == me)
    return *view.table;
  // The copies come first because the entries, the machine pointers and the table are made from
  // the view's own vectors, not from the arguments, which may be gone by the next frame. Changing
  // one of these vectors elsewhere would leave the table pointing at old elements.
  view.rules = loaded.rules;
  view.port_rules = port_rules;
  view.routed = routed;
  view.people = loaded.people;
  view.devices = devices;
  view.this_device = me;
  view.entries = person_entries(sorted_people(view.people), view.devices, view.stand_ins);
  std::vector<const proto::Device*> machines;
  for (const auto& d : view.devices)
    if (mesh::rules::is_machine_endpoint(d)) machines.push_back(&d);
  view.table = effective_table(view.entries, machines, view.rules, view.port_rules, view.routed, this_device);
  return *view.table;
}

void access_summary_title() {
  // Only the vertical spacing is tightened, to bring the explanation close under its title; the
  // horizontal one is passed through as it was.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(2)});
  heading_label("Who can do what");
  muted_label("What the rules add up to. Point at a name to see which rules it is.");
  ImGui::PopStyleVar();
}

void access_summary_grouping(std::uint8_t& grouping) {
  static const ComboEntry<std::uint8_t> choices[] = {{0, "By person"}, {1, "By machine"}};
  // Any value but 0 shows as "By machine", and `grouping` is written only when the combo reports a
  // choice.
  std::uint8_t shown = grouping == 0 ? 0 : 1;
  if (searchable_combo<std::uint8_t>("##effective-by", "", 130, choices, shown)) grouping = shown;
}

std::vector<std::string> rules_behind(const proto::Device& device, const proto::Device& machine,
                                      std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                                      const RoutedRules& routed, std::span<const proto::User> people) {
  // Keyed by rule id, so the lines come out in ascending order of id whatever kind each rule is:
  // port rule 4 stands before access rule 9. A line stored later under the same id replaces the
  // earlier one.
  std::map<std::uint64_t, std::string> lines;
  for (const auto& r : rules)
    if (selector_matches(r.spec.from, device) && selector_matches(r.spec.to, machine))
      lines[r.id] = access_rule_sentence(r.spec, people).text();
  for (const auto& r : port_rules)
    if (selector_matches(r.spec.from, device) && selector_matches(r.spec.to, machine))
      lines[r.id] = port_rule_sentence(r.spec, people).text();
  // A rule for a network counts on the machines approved for a network of it.
  for (const auto& r : routed.subnets.rules) {
    const bool here = std::any_of(routed.subnets.approved.begin(), routed.subnets.approved.end(), [&](const auto& a) {
      return a.machine == machine.id && mesh::names::subnets_overlap(a.subnet, r.spec.to);
    });
    if (here && selector_matches(r.spec.from, device)) lines[r.id] = network_rule_sentence(r.spec, people).text();
  }
  // Exit rules count only on a machine approved as an exit, even if the rule's `via` selector
  // matches the machine.
  const bool exit = std::any_of(routed.exits.approved.begin(), routed.exits.approved.end(),
                                [&](const auto& a) { return a.machine == machine.id; });
  for (const auto& r : routed.exits.rules)
    if (exit && selector_matches(r.spec.from, device) && selector_matches(r.spec.via, machine))
      lines[r.id] = describe_exit_rule(r.spec);
  std::vector<std::string> out;
  for (const auto& [id, text] : lines) out.push_back(fmt::format("Rule {}: {}", id, text));
  // The list is never empty, so the popup has a line to show even where no rule applies.
  if (out.empty()) out.emplace_back("No rule is for both of them.");
  return out;
}

// Shows the access of one device on one machine and the rules it comes from. The table's rows pass
// the view's own copies of the rules, so the popup speaks of the same rules as the chip under the
// pointer.
void access_cell_popup(std::string_view label, const proto::Device& device, const proto::Device& machine,
                       std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                       const RoutedRules& routed, std::span<const proto::User> people) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(4)});
  // A tooltip sizes itself to its text: the lines wrap at a width of their
  // own, not at the tooltip's edge.
  const float wrap = ImGui::GetCursorPosX() + points(420);
  // Draws one wrapped line in the given ink. Each push is undone before the lambda returns, so the
  // lines do not affect each other or what follows.
  const auto line = [&](const std::string& text, Rgba ink) {
    ImGui::PushTextWrapPos(wrap);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(ink));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    record_item(text, false);
  };
  ImGui::PushFont(ui_fonts().semibold14);
  line(fmt::format("{} on {}", label, machine.name), colour::text);
  ImGui::PopFont();
  // The access is worked out again for this one pair, from the same four inputs that rules_behind
  // reads below.
  line(describe_machine_access(effective_access(rules, port_rules, routed, device, machine)), colour::text);
  for (const auto& text : rules_behind(device, machine, rules, port_rules, routed, people)) line(text, colour::muted);
  ImGui::PopStyleVar();
}

void effective_section_top(AccessGridView& view) {
  // The title and its explanation, then under them the arrangement with
  // the search beside it, each a group of its own.
  ImGui::BeginGroup();
  access_summary_title();
  ImGui::EndGroup();
  ImGui::BeginGroup();
  std::uint8_t grouping = view.by_machine ? 1 : 0;
  access_summary_grouping(grouping);
  view.by_machine = grouping != 0;
  ImGui::SameLine();
  text_field("##search", view.search, "Find a person or machine");
  ImGui::EndGroup();
}

// `i` counts the rows on show, and `kept` turns it into a place in the full table, which the row
// functions expect.
void effective_grid(AccessGridView& view, const EffectiveTable& table, const TableView& kept, std::size_t shown,
                    const proto::Device* this_device) {
  divided_rows(shown, [&](std::size_t i) {
    if (view.by_machine)
      by_machine_row(view, table, kept, kept.machines[i]);
    else
      by_person_row(view, table, kept, kept.rows[i], this_device);
  });
}

void effective_access_table(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes,
                            const AccessRules& loaded, const std::vector<proto::PortRule>& port_rules,
                            const RoutedRules& routed, const std::vector<proto::Device>& devices,
                            const proto::Device* this_device) {
  // Taken before the controls are drawn; they change only the search and the arrangement, so the
  // reference stays good for the rest of the frame.
  const auto& table = access_table_data(view, changes, loaded, port_rules, routed, devices, this_device);
  effective_section_top(view);
  // Another search or arrangement starts again at the first page.
  if (view.search != view.paged_search || view.by_machine != view.paged_by_machine) {
    view.pages = 0;
    view.paged_search = view.search;
    view.paged_by_machine = view.by_machine;
  }
  vspace(2);
  // Tested on the whole table, before the search, so a network without machines gets its own words
  // and not "Nothing matches."
  if (table.machines.empty()) {
    muted_label("Machines you add to the network appear here.");
    return;
  }
  // Runs after the search field was drawn, so a typed letter filters the rows in the same frame.
  const auto kept = search_table(table, view.search);
  if (kept.rows.empty() || kept.machines.empty()) {
    muted_label("Nothing matches.");
    return;
  }
  const std::size_t count = view.by_machine ? kept.machines.size() : kept.rows.size();
  const std::size_t shown = rows_shown(count, view.pages);
  framed_card(0, 0, [&] { effective_grid(view, table, kept, shown, this_device); });
  if (shown < count) {
    vspace(4);
    // The rows of this frame are already drawn, so the next page appears in the next one. With 60
    // rows and 25 shown, the button reads "Show more (35 left)".
    if (plain_button(std::nullopt, fmt::format("Show more ({} left)", count - shown))) ++view.pages;
  }
}

// Gathers what lies beyond the access and port rules into one value that can be compared and
// copied. A null view or an empty map leaves its part empty, so rules for it do not count yet.
// Approvals are taken along with the rules because rules_behind counts a network or exit rule only
// on an approved machine.
RoutedRules routed_rules(const mesh::names::SubnetView* subnets, const mesh::names::ExitView* exits,
                         const std::optional<proto::Map>& map) {
  RoutedRules out;
  if (subnets) out.subnets = {subnets->approved, subnets->rules};
  if (exits) out.exits = {exits->approved, exits->rules};
  if (map) out.own = map->ranges;
  return out;
}

}  // namespace quorvel::desktop
