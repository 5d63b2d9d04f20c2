#pragma once
// What one set of access rules lets people's devices do on machines that
// another set does not: what a new rule adds, and what a removal takes away.
// Both dialogs of the Access page say it per device, as abilities on
// machines. Each pair is judged by the rules code the machines apply
// (mesh/rules/permissions.hpp), over every device the machines would serve.

#include <span>
#include <string>
#include <vector>

#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

struct ReachGroup {
  proto::Permissions allow;
  std::vector<std::string> machines;
};

struct DeviceReach {
  std::string device;  // the device's name; a person without one by address
  proto::EndpointId id{};
  std::vector<ReachGroup> groups;
};

// For each device of `devices` (in order) and each machine of `machines`
// that the pages list: the permissions some rule of `a` gives and no rule of
// `b`; devices without any are left out. Machines with the same permissions
// share a group.
std::vector<DeviceReach> reach_difference(std::span<const proto::Rule> a, std::span<const proto::Rule> b,
                                          std::span<const proto::Device> devices,
                                          std::span<const proto::Device> machines);

// Whom a change of the rules can touch: each person's devices, a
// device-like entry for each person who has none yet (rules for people and
// roles match them all the same), then the devices of no person (those that
// joined with the network's admin ticket or with a key made for no one),
// which the machines serve as any other.
std::vector<proto::Device> rule_subjects(std::span<const proto::User> people, std::span<const proto::Device> devices);

// "open shells on nas and db; read files on nas".
std::string reach_words(const DeviceReach& reach);

// Machines `self` can still use with `rules`.
std::size_t machines_reached(std::span<const proto::Rule> rules, const proto::Device& self,
                             std::span<const proto::Device> machines);

}  // namespace quorvel::desktop
