#pragma once
// Changes told in short English phrases: the changes of a wish from the
// website console (one phrase each, joined into the wish's summary),
// and the lines that say what a new version of the signed rules adds to or
// drops from the one before (rules, and approvals of subnets behind machines).
//
//   "add rule tag:ops -> nas ports 22"      "tags of nas: +lab -old"
//   "join key for a machine, more than once, for 3600 s"
//   "added rule #4: * -> nas: exec"         "approved 10.1.0.0/16 behind nas (#2)"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/store/store.hpp"
#include "mesh/rules/document.hpp"
#include "proto/console.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

// The name under which the list holds the device, or "device " and the
// first four bytes of its id in lower-case hexadecimal.
std::string device_label(std::span<const proto::Device> devices, const proto::EndpointId& id);

std::vector<std::string> describe_wish_changes(std::span<const proto::WishChange> changes,
                                               std::span<const proto::Device> devices);

// The phrases joined with "; "; past 600 characters, the first 597 and "...".
std::string wish_summary(std::span<const proto::WishChange> changes, std::span<const proto::Device> devices);
// The summary over the network's devices: what a wish's audit record and
// log line say it asks for.
StoreResult<std::string> store_wish_summary(LockedStore& store, std::string_view network,
                                            std::span<const proto::WishChange> changes);

// A rule of one version: its number and its text as the caller wrote it.
using RuleEntry = std::pair<std::uint64_t, std::string>;

// One line for each entry of the first list that the second does not hold
// with the same number and text, appended in the first list's order.
void describe_added_rules(std::span<const RuleEntry> new_rules, std::span<const RuleEntry> old_rules,
                          std::vector<std::string>& lines);
void describe_removed_rules(std::span<const RuleEntry> old_rules, std::span<const RuleEntry> new_rules,
                            std::vector<std::string>& lines);

// The name of the machine with an id, or an empty text when it is not known.
using MachineName = std::function<std::string(const proto::EndpointId&)>;
// Approvals are the same when number, machine and subnet are.
void describe_new_approvals(std::span<const mesh::rules::Approval> new_approvals,
                            std::span<const mesh::rules::Approval> old_approvals, const MachineName& machine_name,
                            std::vector<std::string>& lines);
void describe_ended_approvals(std::span<const mesh::rules::Approval> old_approvals,
                              std::span<const mesh::rules::Approval> new_approvals, const MachineName& machine_name,
                              std::vector<std::string>& lines);

}  // namespace quorvel::store
