#pragma once
// The open join keys of a network whose rules are signed, as the rules
// record them (invitations), in the form the control protocol lists them.

#include <cstdint>
#include <vector>

#include "mesh/rules/checked_rules.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::trust {

// In the order of the invitations; one that ends at or before `now_ms` is
// left out. People's e-mail addresses come from the rules' list of people
// when it was received.
std::vector<proto::JoinKeyInfo> join_keys_from_rules(const rules::CheckedRules& rules, std::uint64_t now_ms);

}  // namespace quorvel::mesh::trust
