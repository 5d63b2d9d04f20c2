#include "desktop/people/effective_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>

#include "base/text.hpp"
#include "desktop/activity/rule_describers.hpp"
#include "desktop/people/computers.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/names/network_map.hpp"
#include "mesh/rules/permissions.hpp"
#include "mesh/rules/port_grants.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

using mesh::rules::reaches_out;
using mesh::rules::selector_matches;

// Labels come in bit order, lowest first: bits 0b101 give the labels of bit 0 and bit 2.
std::vector<std::string> lower_labels(std::uint8_t bits) {
  std::vector<std::string> out;
  for (int bit = 0; bit < 7; ++bit)
    if (bits & (1u << bit)) out.push_back(permission_in_sentence(static_cast<std::size_t>(bit)));
  return out;
}

// Lowers `text` only; `query` must already be in lower case or it finds nothing.
bool contains(std::string_view text, const std::string& query) { return lower(text).find(query) != std::string::npos; }

}  // namespace

namespace {

// Sets the routed half of `access` and leaves permissions and ports alone, so it can run after
// they are filled in.
void add_routed_access(EffectiveAccess& access, const RoutedRules& routed, const proto::Device& device,
                       const proto::Device& machine) {
  auto routes = mesh::names::routes_through(routed.subnets, routed.exits, routed.own, device, machine);
  access.behind = std::move(routes.behind);
  access.exit = routes.exit;
}

// Networks and exits each need both an approval and a rule to count. When this is false,
// `effective_table` leaves out the routing step and can pass over devices that no rule selects.
bool rules_route_anything(const RoutedRules& routed) {
  return (!routed.subnets.approved.empty() && !routed.subnets.rules.empty()) ||
         (!routed.exits.approved.empty() && !routed.exits.rules.empty());
}

}  // namespace

EffectiveAccess effective_access(std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                                 const RoutedRules& routed, const proto::Device& device, const proto::Device& machine) {
  // Must come before the routes as well: a pair that does not pass gets an empty value, whatever
  // is routed.
  if (!reaches_out(device, machine)) return {};
  EffectiveAccess access{mesh::rules::rule_permissions(rules, device, machine).bits,
                         mesh::rules::rule_ports(port_rules, device, machine).ranges};
  add_routed_access(access, routed, device, machine);
  return access;
}

std::vector<proto::PortRange> ports_between(std::span<const proto::PortRule> port_rules, const proto::Device& a,
                                            const proto::Device& b) {
  // The order of `a` and `b` does not matter to the caller; the pair is turned so that the device
  // comes first and the machine second.
  if (reaches_out(a, b)) return mesh::rules::rule_ports(port_rules, a, b).ranges;
  if (reaches_out(b, a)) return mesh::rules::rule_ports(port_rules, b, a).ranges;
  return {};
}

bool any_device_has_access(std::span<const proto::Device> devices, std::span<const proto::Rule> rules,
                           std::span<const proto::PortRule> port_rules, const RoutedRules& routed,
                           const proto::Device& machine) {
  return std::any_of(devices.begin(), devices.end(), [&](const proto::Device& d) {
    return effective_access(rules, port_rules, routed, d, machine).has_access();
  });
}

std::string describe_machine_access(const EffectiveAccess& access) {
  const std::string open = "open " + describe_rule_ports(access.ports);
  // Bits outside the known permissions are dropped, so they can neither change the wording nor
  // defeat the comparison with the full set below.
  const std::uint8_t bits = access.allow & proto::Permissions::all;
  // What the rules route through the machine, in the words of the rules
  // for networks behind machines and for exits.
  std::vector<std::string> routed;
  for (const auto& [network, ports] : access.behind)
    routed.push_back(fmt::format("use {} of {} behind it", describe_rule_ports(ports.ranges), network.to_string()));
  if (access.exit) routed.emplace_back("send internet traffic through it");
  std::string text;
  // The branches go from nothing on the machine itself, to ports alone, to permissions alone, to
  // mixtures. With no bits and no ports, routed access still counts, so "no access" is said only
  // when that is empty too.
  if (bits == 0 && access.ports.empty())
    text = routed.empty() ? "no access" : join_names(routed);
  else if (bits == 0)
    text = routed.empty() ? open : join_names([&] {
      std::vector<std::string> items{open};
      items.insert(items.end(), routed.begin(), routed.end());
      return items;
    }());
  else if (access.ports.empty() && routed.empty())
    text = describe_rule_targets(bits);
  else if (bits == proto::Permissions::all) {
    // The full set keeps its own wording from `describe_rule_targets` instead of a list of every
    // label; ports and routes follow after ", and ".
    std::vector<std::string> items;
    if (!access.ports.empty()) items.push_back(open);
    items.insert(items.end(), routed.begin(), routed.end());
    text = describe_rule_targets(bits) + ", and " + join_names(items);
  } else {
    auto items = lower_labels(bits);
    if (!access.ports.empty()) items.push_back(open);
    items.insert(items.end(), routed.begin(), routed.end());
    text = join_names(items);
  }
  // Every sentence begins with a letter of the labels or "no"/"open"/"use"/"send".
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::vector<AccessGroup> group_by_access(std::span<const EffectiveAccess> access) {
  AccessValues values;
  std::vector<std::uint32_t> cells;
  cells.reserve(access.size());
  // Equal values get equal numbers, so `group_cells` can compare integers instead of whole access
  // values.
  for (const auto& a : access) cells.push_back(values.intern(a));
  return group_cells(values, cells);
}

std::vector<AccessGroup> group_cells(const AccessValues& values, std::span<const std::uint32_t> cells) {
  // Groups in the order their first member comes.
  std::vector<std::uint32_t> order;
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Position g in `order` and in `members` is the same group. Cells 2, 0, 2, 1 give the order 2,
    // 0, 1 with the members {0, 2}, {1} and {3}.
    const auto at = std::find(order.begin(), order.end(), cells[i]);
    if (at == order.end()) {
      order.push_back(cells[i]);
      members.push_back({i});
    } else {
      members[static_cast<std::size_t>(at - order.begin())].push_back(i);
    }
  }
  std::vector<AccessGroup> groups;
  for (std::size_t g = 0; g < order.size(); ++g) groups.push_back({values.values[order[g]], std::move(members[g])});
  // More permissions first; among equal counts, ports before none. No
  // access (no bits, no ports) thereby comes last.
  std::stable_sort(groups.begin(), groups.end(), [](const AccessGroup& a, const AccessGroup& b) {
    // It is the number of bits that ranks, not which ones are set. Equal ranks keep the order of
    // their first members, as the sort is stable.
    const int bits_a = std::popcount(a.access.allow), bits_b = std::popcount(b.access.allow);
    if (bits_a != bits_b) return bits_a > bits_b;
    if (a.access.ports.empty() != b.access.ports.empty()) return !a.access.ports.empty();
    // Neither or both have ports here. Access that is only routed has no bits and no ports, and
    // this puts it before no access.
    return a.access.has_access() && !b.access.has_access();
  });
  return groups;
}

bool keep_person_row(std::span<const PersonDevice> entries, std::span<const EffectiveAccess> access, std::size_t first,
                     std::size_t last, std::size_t i) {
  if (access[i].has_access()) return true;
  // Without an owner there is nobody to compare with, so the entry stays even with no access.
  if (!entries[i].owner) return true;
  // A device without access is dropped when another of the same owner has some. If none has any,
  // all pass here, and the caller's test for repeats leaves one.
  for (std::size_t k = first; k < last; ++k)
    if (k != i && entries[k].owner == entries[i].owner && access[k].has_access()) return false;
  return true;
}

// Entries must come sorted so that each owner's are adjacent, and `access[i]` must belong to
// `entries[i]`. For one owner with the accesses read, none, read, the first entry is listed and
// marked, the second is dropped for having none, and the third as a repeat.
std::vector<ListedPerson> list_people_of_machine(std::span<const PersonDevice> entries,
                                                 std::span<const EffectiveAccess> access) {
  std::vector<ListedPerson> out;
  // Entries of one owner follow each other: each owner's run is a range.
  std::size_t first = 0;
  while (first < entries.size()) {
    // An entry without an owner is a run of its own, even beside others without one.
    std::size_t last = first + 1;
    while (entries[first].owner && last < entries.size() && entries[last].owner == entries[first].owner) ++last;
    for (std::size_t i = first; i < last; ++i) {
      bool repeated = false;
      for (std::size_t k = first; k < i && !repeated; ++k) repeated = entries[first].owner && access[k] == access[i];
      if (repeated || !keep_person_row(entries, access, first, last, i)) continue;
      bool marked = false;
      // Compares with the whole run, including entries that are not listed, so a single listed row
      // can still be marked.
      for (std::size_t k = first; k < last && !marked; ++k) marked = k != i && !(access[k] == access[i]);
      out.push_back({i, marked});
    }
    first = last;
  }
  return out;
}

std::vector<PersonEntry> person_entries(std::span<const proto::User> people, std::span<const proto::Device> devices,
                                        std::vector<proto::Device>& stand_ins) {
  std::map<std::string_view, std::vector<const proto::Device*>> theirs;
  std::vector<const proto::Device*> admins, nobodys;
  std::map<std::string_view, bool> known;
  for (const auto& u : people) known[u.email] = true;
  for (const auto& d : devices) {
    // Machines, and anything else that is not a client, never belong to an entry.
    if (d.kind != proto::DeviceKind::Client) continue;
    // A device whose user is not among `people` is treated like one without a user: its role
    // decides between the two lists at the end.
    if (d.user && known.contains(*d.user))
      theirs[*d.user].push_back(&d);
    else
      (d.role == proto::Role::Admin ? admins : nobodys).push_back(&d);
  }
  // Stand-ins are pointed to: the vector must not move once filled.
  stand_ins.clear();
  stand_ins.reserve(people.size());
  std::vector<PersonEntry> out;
  for (const auto& u : people) {
    PersonEntry entry{u.email, display_name(u), {}, false};
    if (auto found = theirs.find(u.email); found != theirs.end()) {
      entry.devices = found->second;
    } else {
      // Carries the role and e-mail of the person, so that selectors on these can match it as they
      // would a real device.
      proto::Device stand_in;
      stand_in.kind = proto::DeviceKind::Client;
      stand_in.role = u.role;
      stand_in.user = u.email;
      stand_in.name = u.email;
      stand_ins.push_back(std::move(stand_in));
      entry.devices.push_back(&stand_ins.back());
      entry.no_device = true;
    }
    out.push_back(std::move(entry));
  }
  // No name marks these entries as nobody's, and the empty e-mail keeps them out of
  // `machines_each_person_uses`.
  if (!admins.empty()) out.push_back({"", std::nullopt, std::move(admins), false, true});
  if (!nobodys.empty()) out.push_back({"", std::nullopt, std::move(nobodys), false});
  return out;
}

// Returns the index of an equal value or appends a new one. Indices stay valid as `values` grows,
// references into it do not. Slot 0 is reserved for no access, so the search starts at 1.
std::uint32_t AccessValues::intern(EffectiveAccess access) {
  if (!access.has_access()) return 0;
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] == access) return static_cast<std::uint32_t>(i);
  values.push_back(std::move(access));
  return static_cast<std::uint32_t>(values.size() - 1);
}

EffectiveTable effective_table(std::span<const PersonEntry> entries, std::span<const proto::Device* const> machines,
                               std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                               const RoutedRules& routed, const proto::Device* this_device) {
  EffectiveTable table;
  const bool routes = rules_route_anything(routed);
  table.machines.assign(machines.begin(), machines.end());
  // Both kinds of rules share one index: with 3 access rules and 2 port rules, r = 4 means
  // `port_rules[1]`.
  const std::size_t n_rules = rules.size(), n_all = rules.size() + port_rules.size();
  const auto from_of = [&](std::size_t r) -> const proto::Selector& {
    return r < n_rules ? rules[r].spec.from : port_rules[r - n_rules].spec.from;
  };
  // Which rules reach each machine, worked out once: a device then looks
  // only at the rules for it.
  std::vector<std::vector<bool>> reaches(machines.size(), std::vector<bool>(n_all));
  for (std::size_t m = 0; m < machines.size(); ++m)
    for (std::size_t r = 0; r < n_all; ++r)
      reaches[m][r] = selector_matches(r < n_rules ? rules[r].spec.to : port_rules[r - n_rules].spec.to, *machines[m]);
  // Interning is by value; the many cells with permissions alone are found
  // by their bits.
  std::map<std::pair<std::uint8_t, std::vector<proto::PortRange>>, std::uint32_t> known;
  // Routed values are left out of `known`, since its key holds only bits and ports and would
  // confuse them with unrouted ones.
  const auto intern = [&](EffectiveAccess access) {
    if (!access.behind.empty() || access.exit) return table.values.intern(std::move(access));
    // Copied before `access` is moved from on the way into the table.
    auto key = std::make_pair(access.allow, access.ports);
    if (auto found = known.find(key); found != known.end()) return found->second;
    const auto index = table.values.intern(std::move(access));
    known.emplace(std::move(key), index);
    return index;
  };
  // A pair's access is what the machines work out, asked of the rules that
  // select both ends.
  std::vector<const proto::Rule*> access_rules;
  std::vector<const proto::PortRule*> ports_rules;
  const auto cells_of = [&](const proto::Device& d) {
    // Every machine starts at 0, so each way of skipping one below means no access.
    std::vector<std::uint32_t> cells(machines.size(), 0);
    std::vector<std::size_t> from;
    for (std::size_t r = 0; r < n_all; ++r)
      if (selector_matches(from_of(r), d)) from.push_back(r);
    // Routes have rules of their own, so a device that no access or port rule selects may still
    // gain something through them.
    if (from.empty() && !routes) return cells;
    for (std::size_t m = 0; m < machines.size(); ++m) {
      const proto::Device& machine = *machines[m];
      if (!reaches_out(d, machine)) continue;
      // The two lists are reused from pair to pair to save allocations; without clearing, rules of
      // the previous machine would leak into this one.
      access_rules.clear();
      ports_rules.clear();
      for (const auto r : from) {
        if (!reaches[m][r]) continue;
        if (r < n_rules)
          access_rules.push_back(&rules[r]);
        else
          ports_rules.push_back(&port_rules[r - n_rules]);
      }
      EffectiveAccess access;
      if (!access_rules.empty() || !ports_rules.empty())
        access = {mesh::rules::rule_permissions(access_rules, d, machine).bits,
                  mesh::rules::rule_ports(ports_rules, d, machine).ranges};
      // Comes after the assignment above, which replaces the whole value and would wipe the
      // routes.
      if (routes) add_routed_access(access, routed, d, machine);
      if (access.has_access()) cells[m] = intern(std::move(access));
    }
    return cells;
  };
  for (const auto& entry : entries) {
    struct Group {
      std::vector<std::uint32_t> cells;
      std::vector<const proto::Device*> devices;
    };
    std::vector<Group> groups;
    for (const auto* d : entry.devices) {
      auto cells = cells_of(*d);
      // Since equal access has one number, equal cells mean equal access on every machine. Devices
      // with the cells {1, 0}, {1, 0} and {1, 2} become two rows.
      auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.cells == cells; });
      if (found == groups.end())
        groups.push_back({std::move(cells), {d}});
      else
        found->devices.push_back(d);
    }
    for (auto& g : groups) {
      EffectiveRow row;
      row.email = entry.email;
      row.name = entry.name;
      if (!entry.name) {
        row.label = entry.admins ? "Admin devices" : "Belongs to nobody";
      } else if (entry.no_device) {
        row.label = "No device yet";
      } else if (groups.size() == 1) {
        // One row for all devices needs no device names; the label is the person's name, or empty
        // when that is just the e-mail.
        row.label = *entry.name == entry.email ? std::string() : *entry.name;
      } else {
        std::vector<std::string> names;
        // Sorting by computer lists the programs of one computer side by side. It reads
        // `g.devices`, so it must run before the move below.
        for (const auto& computer : sort_computers(g.devices))
          for (const auto* d : computer.devices) names.push_back(d->name);
        row.label = fmt::format("With {}", join_names(names));
      }
      // Compared by id, not by address, so `this_device` may be another copy; null marks no row.
      row.holds_this_device =
          this_device && std::any_of(g.devices.begin(), g.devices.end(),
                                     [&](const proto::Device* d) { return d->id == this_device->id; });
      row.devices = std::move(g.devices);
      row.cells = std::move(g.cells);
      table.rows.push_back(std::move(row));
    }
  }
  return table;
}

// Returns indices into `table`, so a view is valid only for the table it was made from.
TableView search_table(const EffectiveTable& table, std::string_view search) {
  TableView all;
  // Trimmed and lowered once, as `contains` expects; a search of blanks counts as empty and keeps
  // everything.
  const std::string query = lower(trim(search));
  std::vector<std::size_t> rows, machines;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const auto& r = table.rows[i];
    if (query.empty() || contains(r.email, query) || (r.name && contains(*r.name, query)) || contains(r.label, query))
      rows.push_back(i);
  }
  for (std::size_t m = 0; m < table.machines.size(); ++m) {
    const auto& d = *table.machines[m];
    if (query.empty() || contains(d.name, query) ||
        std::any_of(d.tags.begin(), d.tags.end(), [&](const std::string& t) { return contains(t, query); }))
      machines.push_back(m);
  }
  if (query.empty()) return {std::move(rows), std::move(machines)};
  // No hit on either side must give an empty view; without this line the fallback below would show
  // the whole table.
  if (rows.empty() && machines.empty()) return {};
  // A search that hits one machine and no person shows that machine with all rows. With hits on
  // both sides, both stay narrowed.
  if (rows.empty()) {
    for (std::size_t i = 0; i < table.rows.size(); ++i) rows.push_back(i);
  } else if (machines.empty()) {
    for (std::size_t m = 0; m < table.machines.size(); ++m) machines.push_back(m);
  }
  return {std::move(rows), std::move(machines)};
}

// Of 60 rows, 25 show at first, 50 after one more page and 60 after two.
std::size_t rows_shown(std::size_t count, std::size_t pages) { return std::min(count, table_page_rows * (pages + 1)); }

std::vector<std::pair<std::string, std::vector<std::string>>> machines_each_person_uses(const EffectiveTable& table) {
  // Keyed by e-mail, so the result is sorted by it and not in the order of the rows.
  std::map<std::string, std::vector<bool>> uses;
  for (const auto& row : table.rows) {
    if (row.email.empty()) continue;
    auto& mine = uses[row.email];
    mine.resize(table.machines.size());
    // A person may have several rows, and a machine counts as used when one of them has a cell
    // other than 0. Someone who can use nothing still appears, with an empty list.
    for (std::size_t m = 0; m < row.cells.size(); ++m) mine[m] = mine[m] || row.cells[m] != 0;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [email, used] : uses) {
    std::vector<std::string> names;
    for (std::size_t m = 0; m < used.size(); ++m)
      if (used[m]) names.push_back(table.machines[m]->name);
    out.emplace_back(email, std::move(names));
  }
  return out;
}

}  // namespace quorvel::desktop
