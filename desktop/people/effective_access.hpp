#pragma once
// What the network's access rules and port rules add up to for one device
// on one machine, with what the signed rules route through it (hosts in the
// networks behind it, the machine as an exit), and the tables built from
// it: every person's devices
// against every machine, devices of one person with the same access on
// every machine folded into one row, the rows and machines a search keeps,
// and the people of a machine grouped by what they may do there. Only an
// active person's device (a Client) has access, and only on a machine (an
// Agent): pending and expired devices reach nothing, whatever the rules say.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/rules/document.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

// The signed rules' grants through machines rather than on them: the
// approved networks behind machines with their rules, and the approved
// exits with theirs, and the network's own ranges (never routed) when the
// map has told them. Empty for a network without signed rules.
struct RoutedRules {
  mesh::rules::Subnets subnets;
  mesh::rules::Exits exits;
  std::optional<proto::Ranges> own;
  bool operator==(const RoutedRules&) const = default;
};

struct EffectiveAccess {
  std::uint8_t allow = 0;               // the seven permission bits
  std::vector<proto::PortRange> ports;  // sorted, disjoint, merged
  // Each network behind the machine that the device reaches, with its ports.
  std::vector<std::pair<proto::Subnet, proto::Ports>> behind = {};
  // The device's internet traffic may leave through the machine.
  bool exit = false;
  bool has_access() const { return allow != 0 || !ports.empty() || !behind.empty() || exit; }
  bool operator==(const EffectiveAccess&) const = default;
};

// The device's access on the machine, as the machines work it out
// (rule_permissions and rule_ports of mesh/rules, routes_through of
// mesh/names): every view of access says what the machines do.
EffectiveAccess effective_access(std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                                 const RoutedRules& routed, const proto::Device& device, const proto::Device& machine);

// The ports between two devices in whichever direction is an active
// person's device towards a machine; none otherwise.
std::vector<proto::PortRange> ports_between(std::span<const proto::PortRule> port_rules, const proto::Device& a,
                                            const proto::Device& b);

// Whether somebody of `devices` may use the machine at all.
bool any_device_has_access(std::span<const proto::Device> devices, std::span<const proto::Rule> rules,
                           std::span<const proto::PortRule> port_rules, const RoutedRules& routed,
                           const proto::Device& machine);

// One sentence: "Read files, write files and open the port 22", "Use the
// port 80 of 192.168.1.0/24 behind it", "No access".
std::string describe_machine_access(const EffectiveAccess& access);

// Members of a row with equal access, in the order they came; the groups
// with more permissions first, then those with ports, no access last.
struct AccessGroup {
  EffectiveAccess access;
  std::vector<std::size_t> members;  // indices into the row's members
};
std::vector<AccessGroup> group_by_access(std::span<const EffectiveAccess> access);

// One person's device as the "by machine" arrangement lists it.
struct PersonDevice {
  std::string label;
  const proto::Device* device = nullptr;
  std::optional<std::string> owner;  // the person it belongs to
};
// Whether entry `i` of [first, last) is listed among the people of one
// machine: with access of its own, or when no other entry of its owner has
// any (entries without an owner are compared with nobody).
bool keep_person_row(std::span<const PersonDevice> entries, std::span<const EffectiveAccess> access, std::size_t first,
                     std::size_t last, std::size_t i);
struct ListedPerson {
  std::size_t entry;
  // Another entry of the same owner has other access: the row names the device.
  bool marked = false;
};
// The people of one machine: an entry whose owner already has an earlier
// entry of exactly this access is left out, then `keep_person_row` decides.
std::vector<ListedPerson> list_people_of_machine(std::span<const PersonDevice> entries,
                                                 std::span<const EffectiveAccess> access);

// ---- the effective-access table ------------------------------------------------------

// A person with their devices, or (without a name) devices of no person.
struct PersonEntry {
  std::string email;
  std::optional<std::string> name;
  std::vector<const proto::Device*> devices;
  // The person has no device yet: `devices` holds a stand-in of theirs.
  bool no_device = false;
  // Devices of no person with the admin role: they joined with the
  // network's admin ticket, and are an admin's as the People page says.
  bool admins = false;
};

// Each person of `people` (in their order) with their client devices, a
// stand-in for a person without one (so that their rules show), then the
// admin devices of no person and last the other devices of nobody.
// `stand_ins` keeps the stand-ins.
std::vector<PersonEntry> person_entries(std::span<const proto::User> people, std::span<const proto::Device> devices,
                                        std::vector<proto::Device>& stand_ins);

// Distinct access values: cells are small numbers into it, 0 is no access.
struct AccessValues {
  std::vector<EffectiveAccess> values{EffectiveAccess{}};
  std::uint32_t intern(EffectiveAccess access);
};

// The same grouping over members given as cells into `values`.
std::vector<AccessGroup> group_cells(const AccessValues& values, std::span<const std::uint32_t> cells);

// A group of one person's devices with equal cells on every machine.
struct EffectiveRow {
  std::string label;
  std::string email;
  std::optional<std::string> name;
  std::vector<const proto::Device*> devices;  // never empty; the first stands for them
  bool holds_this_device = false;
  std::vector<std::uint32_t> cells;  // per machine, into the table's values
};

struct EffectiveTable {
  std::vector<const proto::Device*> machines;
  AccessValues values;
  std::vector<EffectiveRow> rows;
  const EffectiveAccess& cell(std::size_t row, std::size_t machine) const {
    return values.values[rows[row].cells[machine]];
  }
};

// The rows of the entries against `machines` (the Agents, in order).
EffectiveTable effective_table(std::span<const PersonEntry> entries, std::span<const proto::Device* const> machines,
                               std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                               const RoutedRules& routed, const proto::Device* this_device);

// What a search keeps: rows by e-mail, name or label, machines by name or
// tag; with hits on one side only, the other side stays whole.
struct TableView {
  std::vector<std::size_t> rows, machines;
};
TableView search_table(const EffectiveTable& table, std::string_view search);

// The rows and machines shown of `count` with `pages` extra pages of 25.
inline constexpr std::size_t table_page_rows = 25;
std::size_t rows_shown(std::size_t count, std::size_t pages);

// The e-mail of every person with the names of the machines one of their
// rows may use, for the People page.
std::vector<std::pair<std::string, std::vector<std::string>>> machines_each_person_uses(const EffectiveTable& table);

}  // namespace quorvel::desktop
