/*
 * Works out what each person's device may do on each machine under the access and port rules, and
 * gathers equal results into readable groups. effective_access judges one pair of device and
 * machine; rows_by_machine and rows_by_person run it over all such pairs and pass the results to
 * group_lines, which groups, orders and words them. Accesses and names travel as parallel lists
 * matched by index. The helpers point into the input's devices, so these must stay in place during
 * a call.
 */
#include "desktop/machines/effective_groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>

#include "desktop/people/people_texts.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/texts.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

// Bits outside Permissions::all are not counted, so unknown ones can't move a group in the order.
int permission_count(const proto::Permissions& allow) {
  return std::popcount(static_cast<unsigned>(allow.bits & proto::Permissions::all));
}

}  // namespace

// Access exists only from an active Client to an Agent; every other pair gets an empty result
// before any rule is read.
EffectiveAccess effective_access(std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                                 const proto::Device& device, const proto::Device& machine) {
  EffectiveAccess out;
  if (device.kind != proto::DeviceKind::Client || machine.kind != proto::DeviceKind::Agent ||
      device.status != proto::DeviceStatus::Active)
    return out;
  // Rules only add: the permissions of all matching rules are joined with OR, so their order
  // doesn't matter and no rule takes away what another gives. Bits 1 from one rule and 4 from
  // another give 5.
  for (const auto& rule : rules)
    if (mesh::rules::selector_matches(rule.spec.from, device) && mesh::rules::selector_matches(rule.spec.to, machine))
      out.allow.bits |= rule.spec.allow.bits & proto::Permissions::all;
  std::vector<proto::PortRange> ports;
  for (const auto& rule : port_rules)
    if (mesh::rules::selector_matches(rule.spec.from, device) && mesh::rules::selector_matches(rule.spec.to, machine))
      ports.insert(ports.end(), rule.spec.ports.ranges.begin(), rule.spec.ports.ranges.end());
  // Ranges of all matching rules are normalized together, because group_by_access later compares
  // whole port lists with ==.
  out.ports = proto::normalize_port_ranges(std::move(ports));
  return out;
}

// Some access comes before none, then more permissions before fewer, then a group with ports
// before one without. Groups equal in all three count as ties, even when their permissions or
// ports differ.
bool access_group_order(const AccessGroup& a, const AccessGroup& b) {
  const bool a_any = a.access.any(), b_any = b.access.any();
  if (a_any != b_any) return a_any;
  const int a_bits = permission_count(a.access.allow), b_bits = permission_count(b.access.allow);
  if (a_bits != b_bits) return a_bits > b_bits;
  return !a.access.ports.empty() && b.access.ports.empty();
}

// Members are indexes into accesses, in rising order. Accesses A, B, A give a group A with members
// 0 and 2 and a group B with member 1; an empty input gives no groups.
std::vector<AccessGroup> group_by_access(std::span<const EffectiveAccess> accesses) {
  std::vector<AccessGroup> groups;
  for (std::size_t i = 0; i < accesses.size(); ++i) {
    const auto found =
        std::find_if(groups.begin(), groups.end(), [&](const AccessGroup& g) { return g.access == accesses[i]; });
    if (found != groups.end())
      found->members.push_back(i);
    else
      groups.push_back({accesses[i], {i}});
  }
  // The stable sort leaves ties in the order in which their access first appeared, so the same
  // input always gives the same list.
  std::stable_sort(groups.begin(), groups.end(), access_group_order);
  return groups;
}

std::string access_words(const EffectiveAccess& access) {
  if (!access.any()) return "Nothing";
  const proto::Ports ports{access.ports};
  proto::Permissions allow = access.allow;
  allow.bits &= proto::Permissions::all;
  // With no known permission the ports alone make the text; with both, the ports follow after ",
  // and ".
  std::string words = allow.bits == 0 ? port_words(ports) : permission_words(allow);
  if (allow.bits != 0 && !access.ports.empty()) words += ", and " + port_words(ports);
  // A capital first letter, without the sentence's full stop.
  std::string out = as_sentence(words);
  out.pop_back();
  return out;
}

namespace {

// A person's device as a member of a machine's row.
struct Entry {
  // Not owned: it points to an element of the input's devices.
  const proto::Device* device;
  std::optional<std::string> owner;
};

// Devices that are not active are kept too; effective_access then gives them nothing.
std::vector<Entry> person_entries(const EffectiveInputs& in) {
  std::vector<Entry> out;
  for (const auto& d : in.devices)
    if (d.kind == proto::DeviceKind::Client) out.push_back({&d, d.user});
  return out;
}

std::vector<const proto::Device*> machines_of(const EffectiveInputs& in) {
  std::vector<const proto::Device*> out;
  for (const auto& d : in.devices)
    if (d.kind == proto::DeviceKind::Agent) out.push_back(&d);
  return out;
}

// An e-mail address that belongs to nobody in the list of people is shown itself.
std::string person_name(const EffectiveInputs& in, const std::string& email) {
  for (const auto& u : in.people)
    if (u.email == email) return display_name(u);
  return email;
}

// names[i] must belong to accesses[i], since the group members index both; names shorter than
// accesses would be read past its end.
std::vector<GroupLine> group_lines(std::span<const EffectiveAccess> accesses, const std::vector<std::string>& names) {
  std::vector<GroupLine> out;
  for (const auto& g : group_by_access(accesses)) {
    GroupLine line{access_words(g.access), {}};
    for (const std::size_t m : g.members) line.names.push_back(names[m]);
    out.push_back(std::move(line));
  }
  return out;
}

// Two devices without an owner are never taken for the same person's.
bool same_owner(const Entry& a, const Entry& b) { return a.owner && b.owner && *a.owner == *b.owner; }

// The people of one machine's row: an earlier entry of the same owner with
// the same access stands for this one; an entry without access is left out
// while another of its owner's has some.
void list_people(const EffectiveInputs& in, std::span<const Entry> entries, std::span<const EffectiveAccess> accesses,
                 std::vector<EffectiveAccess>& listed, std::vector<std::string>& names) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each entry is compared with the owner's other ones. If Ann's laptop and phone have equal
    // access, the phone is covered and one "Ann" remains; if they have different access, both
    // stay, as "Ann (laptop)" and "Ann (phone)". If none of her devices has access, she is listed
    // once, without a device name.
    bool covered = false, other_has_access = false, differs = false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (k == i || !same_owner(entries[i], entries[k])) continue;
      // Only an earlier entry covers this one; without k < i, two equal entries would cover each
      // other and both would vanish.
      if (k < i && accesses[k] == accesses[i]) covered = true;
      if (accesses[k].any()) other_has_access = true;
      if (!(accesses[k] == accesses[i])) differs = true;
    }
    if (covered || (!accesses[i].any() && other_has_access)) continue;
    const Entry& e = entries[i];
    std::string name = e.owner ? person_name(in, *e.owner) : e.device->name;
    // The device is named even when the differing one is left out: a laptop with access beside a
    // phone with none gives just "Ann (laptop)".
    if (differs) name += " (" + e.device->name + ")";
    listed.push_back(accesses[i]);
    names.push_back(std::move(name));
  }
}

// The people in the order their first device comes; a device of nobody is
// a person of its own.
std::vector<std::vector<const proto::Device*>> people_of(std::span<const Entry> entries) {
  std::vector<std::vector<const proto::Device*>> out;
  std::vector<std::string> owners;
  for (const auto& e : entries) {
    if (e.owner) {
      const auto at = std::find(owners.begin(), owners.end(), *e.owner);
      if (at != owners.end()) {
        out[static_cast<std::size_t>(at - owners.begin())].push_back(e.device);
        continue;
      }
    }
    // A device without an owner adds an empty text, so that owners and out stay equally long; the
    // position found in owners is used as the index into out.
    owners.push_back(e.owner ? *e.owner : std::string());
    out.push_back({e.device});
  }
  return out;
}

// "Rule {}: {}" for each rule one of whose sides `names` matches, by
// number; a rule for ports takes the place of an access rule of its number.
template <class Names>
std::vector<std::string> rules_naming(const EffectiveInputs& in, Names names) {
  // The map yields the lines by rising rule number. The predicate receives both sides of a rule:
  // rows_by_machine looks only at the target, rows_by_person only at the source.
  std::map<std::uint64_t, std::string> lines;
  for (const auto& r : in.rules)
    if (names(r.spec.from, r.spec.to)) lines[r.id] = access_rule_sentence(r.spec, in.people).text();
  for (const auto& r : in.port_rules)
    if (names(r.spec.from, r.spec.to)) lines[r.id] = port_rule_sentence(r.spec, in.people).text();
  std::vector<std::string> out;
  for (const auto& [id, text] : lines) out.push_back(fmt::format("Rule {}: {}", id, text));
  return out;
}

}  // namespace

std::vector<EffectiveRow> rows_by_machine(const EffectiveInputs& in, std::size_t most) {
  const auto entries = person_entries(in);
  std::vector<EffectiveRow> rows;
  for (const proto::Device* machine : machines_of(in)) {
    // Checked before the work on a machine, so at most `most` rows are computed, and 0 gives none.
    if (rows.size() == most) break;
    std::vector<EffectiveAccess> accesses;
    // One access for each entry, in the same order, which list_people relies on.
    for (const auto& e : entries) accesses.push_back(effective_access(in.rules, in.port_rules, *e.device, *machine));
    std::vector<EffectiveAccess> listed;
    std::vector<std::string> names;
    list_people(in, entries, accesses, listed, names);
    EffectiveRow row;
    row.title = machine->name;
    row.groups = group_lines(listed, names);
    // A rule is listed when its target matches the machine, even if no device matches its source
    // and it gives nobody access.
    row.rules = rules_naming(in, [&](const proto::Selector&, const proto::Selector& to) {
      return mesh::rules::selector_matches(to, *machine);
    });
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<EffectiveRow> rows_by_person(const EffectiveInputs& in, std::size_t most) {
  const auto entries = person_entries(in);
  const auto machines = machines_of(in);
  std::vector<std::string> machine_names;
  for (const auto* m : machines) machine_names.push_back(m->name);
  std::vector<EffectiveRow> rows;
  for (const auto& devices : people_of(entries)) {
    if (rows.size() == most) break;
    EffectiveRow row;
    // people_of puts a device into every list it makes, so front() has an element.
    const proto::Device& first = *devices.front();
    row.title = first.user ? person_name(in, *first.user) : first.name;
    row.devices = devices.size();
    row.online = static_cast<std::size_t>(
        std::count_if(devices.begin(), devices.end(), [](const proto::Device* d) { return d->online; }));
    // What the person can do with all devices taken together, one slot for each machine in the
    // order of machine_names.
    std::vector<EffectiveAccess> together(machines.size());
    for (const proto::Device* d : devices) {
      std::vector<EffectiveAccess> own;
      for (std::size_t m = 0; m < machines.size(); ++m) {
        own.push_back(effective_access(in.rules, in.port_rules, *d, *machines[m]));
        together[m].allow.bits |= own.back().allow.bits;
        // Ports are joined across devices: if the laptop reaches port 22 and the phone port 80,
        // the person's slot holds both. The list is normalized again after each device, so that
        // slots can be compared when they are grouped.
        auto ports = together[m].ports;
        ports.insert(ports.end(), own.back().ports.begin(), own.back().ports.end());
        together[m].ports = proto::normalize_port_ranges(std::move(ports));
      }
      // Each device also gets groups of its own, even when the person has just one.
      row.per_device.emplace_back(d->name, group_lines(own, machine_names));
    }
    row.groups = group_lines(together, machine_names);
    row.rules = rules_naming(in, [&](const proto::Selector& from, const proto::Selector&) {
      // One matching device is enough for the rule to be listed for the person.
      return std::any_of(devices.begin(), devices.end(),
                         [&](const proto::Device* d) { return mesh::rules::selector_matches(from, *d); });
    });
    rows.push_back(std::move(row));
  }
  return rows;
}

// Counts with the same helpers that the rows are built from, but without the limit, so the number
// can exceed that of the rows returned.
std::size_t effective_row_count(const EffectiveInputs& in, bool by_machine) {
  return by_machine ? machines_of(in).size() : people_of(person_entries(in)).size();
}

}  // namespace quorvel::desktop
