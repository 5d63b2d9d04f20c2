/*
 * Works out from the rules what each person may do on each machine, and draws the result as a
 * table that can be searched. The drawing code runs in every frame, so the cells are kept in the
 * view and computed again only when the rules, people or devices differ from the copies kept
 * beside them. The search and the order by machine work on pointers into those cells and never
 * change them. Selector matching is left to the mesh rules; here the matches are only combined.
 */
#include "desktop/people/access_grid.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"
#include "desktop/texts.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

// A cell is the union of all rules whose \"from\" matches at least one of the person's devices and
// whose \"to\" matches the machine. Pairs that end up with nothing get no cell. People come first
// in sorted order, then client devices without a listed owner, each with the machines in the
// device list's order.
std::vector<AccessCell> effective_access(std::span<const proto::Rule> rules,
                                         std::span<const proto::PortRule> port_rules,
                                         std::span<const proto::User> people, std::span<const proto::Device> devices) {
  struct Who {
    std::string label, email;
    std::vector<const proto::Device*> devices;
  };
  std::vector<Who> whos;
  // A person without a device is matched as a device of theirs would be.
  std::vector<proto::Device> stand_ins;
  stand_ins.reserve(people.size());
  for (const auto& u : sorted_people({people.begin(), people.end()})) {
    Who who{display_name(u), u.email, {}};
    for (const auto& d : devices)
      if (d.kind == proto::DeviceKind::Client && d.user == u.email) who.devices.push_back(&d);
    if (who.devices.empty()) {
      proto::Device stand_in;
      stand_in.kind = proto::DeviceKind::Client;
      stand_in.role = u.role;
      stand_in.user = u.email;
      stand_ins.push_back(std::move(stand_in));
      who.devices.push_back(&stand_ins.back());
    }
    whos.push_back(std::move(who));
  }
  for (const auto& d : devices) {
    if (d.kind != proto::DeviceKind::Client) continue;
    // A client device without a user, or with one who is not among the people, gets a line under
    // its own name and no email. Otherwise its access would not show up anywhere.
    const bool owned =
        d.user && std::any_of(people.begin(), people.end(), [&](const proto::User& u) { return u.email == *d.user; });
    if (!owned) whos.push_back({d.name, "", {&d}});
  }
  // Which rules name each machine, and which name each of them: a pair
  // then looks only at the rules of its side.
  std::vector<const proto::Device*> machines;
  for (const auto& m : devices)
    if (m.kind == proto::DeviceKind::Agent) machines.push_back(&m);
  const std::size_t n_rules = rules.size(), n_ports = port_rules.size();
  // One column per rule, permission rules first and port rules after them. With 3 rules and 2 port
  // rules, the second port rule is column 3 + 1 = 4. from_who uses the same numbering, so both
  // have to change together.
  std::vector<std::vector<bool>> to_machine(machines.size(), std::vector<bool>(n_rules + n_ports));
  for (std::size_t m = 0; m < machines.size(); ++m) {
    for (std::size_t r = 0; r < n_rules; ++r)
      to_machine[m][r] = mesh::rules::selector_matches(rules[r].spec.to, *machines[m]);
    for (std::size_t r = 0; r < n_ports; ++r)
      to_machine[m][n_rules + r] = mesh::rules::selector_matches(port_rules[r].spec.to, *machines[m]);
  }
  std::vector<AccessCell> out;
  for (const auto& who : whos) {
    std::vector<std::size_t> from_who;
    for (std::size_t r = 0; r < n_rules + n_ports; ++r) {
      const auto& from = r < n_rules ? rules[r].spec.from : port_rules[r - n_rules].spec.from;
      if (std::any_of(who.devices.begin(), who.devices.end(),
                      [&](const proto::Device* d) { return mesh::rules::selector_matches(from, *d); }))
        from_who.push_back(r);
    }
    if (from_who.empty()) continue;
    for (std::size_t m = 0; m < machines.size(); ++m) {
      AccessCell cell;
      std::vector<proto::PortRange> ranges;
      for (const auto r : from_who) {
        if (!to_machine[m][r]) continue;
        if (r < n_rules) {
          // Bits outside the known permissions are dropped, so that a rule with nothing but such
          // bits leaves the cell empty.
          cell.allow.bits |= rules[r].spec.allow.bits & proto::Permissions::all;
        } else {
          const auto& more = port_rules[r - n_rules].spec.ports.ranges;
          ranges.insert(ranges.end(), more.begin(), more.end());
        }
      }
      // The ranges were appended rule by rule and may overlap or repeat until they are normalized.
      cell.ports.ranges = proto::normalize_port_ranges(std::move(ranges));
      if (cell.allow.bits == 0 && cell.ports.ranges.empty()) continue;
      cell.who = who.label;
      cell.email = who.email;
      cell.machine = machines[m]->name;
      out.push_back(std::move(cell));
    }
  }
  return out;
}

// Two tests guard the costly computation. An unchanged pair of change counters returns the cells
// at once; if it moved, the data itself is compared, and equal data keeps the old cells. The
// reference points into the view and holds until the next computation.
const std::vector<AccessCell>& grid_cells(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes,
                                          const AccessRules& loaded, const std::vector<proto::PortRule>& port_rules,
                                          const std::vector<proto::Device>& devices) {
  if (view.cells && view.compared_at == changes) return *view.cells;
  view.compared_at = changes;
  if (!view.cells || view.rules != loaded.rules || view.port_rules != port_rules || view.people != loaded.people ||
      view.devices != devices) {
    view.rules = loaded.rules;
    view.port_rules = port_rules;
    view.people = loaded.people;
    view.devices = devices;
    view.cells = effective_access(loaded.rules, port_rules, loaded.people, devices);
  }
  return *view.cells;
}

void access_grid(AccessGridView& view, std::pair<std::uint64_t, std::uint64_t> changes, const AccessRules& loaded,
                 const std::vector<proto::PortRule>& port_rules, const std::vector<proto::Device>& devices) {
  heading_label("Who reaches what");
  muted_label("What the rules together let each person do on each machine.");
  text_field("##access-search", view.search, "Search people and machines");
  if (setting_switch("By machine", "One line for each machine, with who reaches it", view.by_machine))
    view.by_machine = !view.by_machine;
  const auto& cells = grid_cells(view, changes, loaded, port_rules, devices);
  const std::string query = lower(trim(view.search));
  std::vector<const AccessCell*> shown;
  // An empty search keeps every cell. Otherwise it is enough that the name, the email or the
  // machine contains the words, in upper or lower case.
  for (const auto& c : cells)
    if (query.empty() || lower(c.who).find(query) != std::string::npos ||
        lower(c.email).find(query) != std::string::npos || lower(c.machine).find(query) != std::string::npos)
      shown.push_back(&c);
  if (shown.empty()) {
    muted_label(cells.empty() ? "Nobody can use any machine now." : "Nothing matches the search.");
    return;
  }
  if (view.by_machine) {
    // Machines keep the order in which the cells first name them (the
    // device list's order).
    std::unordered_map<std::string_view, std::size_t> order;
    // emplace leaves a known name alone, so cells for nas, web, nas give nas 0 and web 1. All
    // cells are counted, not just the shown ones, so every name is found below. The keys point
    // into the cells' own strings.
    for (const auto& c : cells) order.emplace(c.machine, order.size());
    // Stable, so that the people within one machine stay in the order of the cells.
    std::stable_sort(shown.begin(), shown.end(), [&](const AccessCell* a, const AccessCell* b) {
      return order.at(a->machine) < order.at(b->machine);
    });
  }
  // EndTable may be called only when BeginTable returned true.
  if (!ImGui::BeginTable("##access-grid", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) return;
  ImGui::TableSetupColumn(view.by_machine ? "Machine" : "Who");
  ImGui::TableSetupColumn(view.by_machine ? "Who" : "Machine");
  ImGui::TableSetupColumn("How");
  ImGui::TableHeadersRow();
  // Only the rows in view are laid out: a network of thousands stays quick.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(shown.size()));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto& c = *shown[static_cast<std::size_t>(i)];
      ImGui::TableNextRow();
      // By machine, a machine's name opens its lines only once.
      const bool first_of_machine = i == 0 || shown[static_cast<std::size_t>(i) - 1]->machine != c.machine;
      ImGui::TableNextColumn();
      // The comparison is with the row before it in the list, even when that row is scrolled out
      // of view.
      if (view.by_machine) {
        if (first_of_machine) plain_label(c.machine);
      } else {
        plain_label(c.who);
      }
      ImGui::TableNextColumn();
      plain_label(view.by_machine ? c.who : c.machine);
      ImGui::TableNextColumn();
      // Never empty: a cell has permissions, ports or both, and with both the two parts are joined
      // by a semicolon.
      std::vector<std::string> how;
      if (c.allow.bits) how.push_back(permission_words(c.allow));
      if (!c.ports.ranges.empty()) how.push_back("reach " + port_words(c.ports));
      plain_label(fmt::format("{}", fmt::join(how, "; ")));
    }
  ImGui::EndTable();
}

}  // namespace quorvel::desktop
