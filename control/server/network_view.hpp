#pragma once
// What one device sees of its network. A person's device sees every device
// whole; a machine sees only short entries of the devices it deals with, so
// it never learns other devices' names, descriptions, tags or people.

#include <set>
#include <string>
#include <vector>

#include "control/store/store.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

struct ViewInput {
  // In the store's order, with their live presence.
  std::vector<proto::Device> devices;
  std::vector<proto::Rule> rules;
  // For a machine: the devices the network's signed rules let it deal with.
  std::set<proto::EndpointId> visible;
};

// The view of an active caller.
std::vector<proto::Device> view_of(const proto::Device& caller, const ViewInput& input);

// The ids the network's newest signed rules admit now, the machine itself
// left out.
std::set<proto::EndpointId> admitted_now(const mesh::rules::CheckedRules& rules, const proto::EndpointId& machine,
                                         std::uint64_t now_ms);

// "a machine", "an admin client", "a client".
std::string kind_words(const proto::Device& device);

}  // namespace quorvel::server
