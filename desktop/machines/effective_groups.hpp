#pragma once
// What the network's rules add up to, for the Machines page's "Who can do
// what": the access of one person's device on one machine, and the members
// of a row (machines of a device, or devices on a machine) grouped by equal
// access, the groups that allow most first.

#include <span>
#include <string>
#include <vector>

#include "proto/access.hpp"
#include "proto/address.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

struct EffectiveAccess {
  proto::Permissions allow;
  // Disjoint and ascending.
  std::vector<proto::PortRange> ports;
  // The eighth bit is no permission.
  bool any() const { return (allow.bits & proto::Permissions::all) != 0 || !ports.empty(); }
  bool operator==(const EffectiveAccess& o) const { return allow.bits == o.allow.bits && ports == o.ports; }
};

// No access unless `device` is an active person's device and `machine` a
// machine; then the permissions of every access rule and the ports of every
// port rule whose two sides match them.
EffectiveAccess effective_access(std::span<const proto::Rule> rules, std::span<const proto::PortRule> port_rules,
                                 const proto::Device& device, const proto::Device& machine);

struct AccessGroup {
  EffectiveAccess access;
  std::vector<std::size_t> members;
};

// Whether group `a` is listed before `b`: one that allows something before
// one that allows nothing, more permissions first, then one with ports
// before one without; the seventh bit on is not a permission here.
bool access_group_order(const AccessGroup& a, const AccessGroup& b);

// The members (by their index) joined into groups of equal access, each
// group where its first member put it, then stably ordered.
std::vector<AccessGroup> group_by_access(std::span<const EffectiveAccess> accesses);

// What a group allows: "Open shells and read files, and the port 22",
// "The ports 80, 443", or "Nothing".
std::string access_words(const EffectiveAccess& access);

// One group of a row as the page shows it: what it allows, and whom or
// which machines it holds.
struct GroupLine {
  std::string words;
  std::vector<std::string> names;
  bool operator==(const GroupLine&) const = default;
};

// A row of "Who can do what": a machine with the people who may use it, or
// a person with the machines their devices may use (all devices together,
// and each device on its own).
struct EffectiveRow {
  std::string title;
  std::size_t devices = 0, online = 0;
  std::vector<GroupLine> groups;
  std::vector<std::pair<std::string, std::vector<GroupLine>>> per_device;
  // The rules that name the row's machine or the person's devices, by
  // number: "Rule {}: {}".
  std::vector<std::string> rules;
};

struct EffectiveInputs {
  std::span<const proto::Rule> rules;
  std::span<const proto::PortRule> port_rules;
  // The network's devices: people's devices and machines.
  std::span<const proto::Device> devices;
  std::span<const proto::User> people;
};

// Every machine a row, at most `most`; a person is listed once for devices
// of equal access, once per device when they differ ("carol (laptop)"),
// and not for a device without access while another of theirs has some.
std::vector<EffectiveRow> rows_by_machine(const EffectiveInputs& in, std::size_t most);
// Every person a row (a device of nobody is a person of its own), at most
// `most`; the devices' access on a machine taken together.
std::vector<EffectiveRow> rows_by_person(const EffectiveInputs& in, std::size_t most);
// How many rows there are in all.
std::size_t effective_row_count(const EffectiveInputs& in, bool by_machine);

}  // namespace quorvel::desktop
