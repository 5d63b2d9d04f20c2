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
  // For a machine: the devices the network's signed rules let machines deal
  // with.
  std::set<proto::EndpointId> visible;
};

// The view of an active caller as every caller with its rights (rights_key)
// sees it: a machine's still holds the machine itself where the signed rules
// admit it; own_view leaves it out.
std::vector<proto::Device> view_of(const proto::Device& caller, const ViewInput& input);
std::vector<proto::Device> own_view(const proto::Device& caller, const std::vector<proto::Device>& shared);

// What a view depends on of its caller, as a key: its kind, and which access
// rules name it (as the target for a machine, as the source for a person's
// device). Callers with equal keys see equal views of the same input.
std::string rights_key(const proto::Device& caller, const std::vector<proto::Rule>& rules);

// The ids the network's newest signed rules admit at the time.
std::set<proto::EndpointId> admitted_at(const mesh::rules::CheckedRules& rules, std::uint64_t now_ms);

// "a machine", "an admin client", "a client".
std::string kind_words(const proto::Device& device);

}  // namespace quorvel::server
