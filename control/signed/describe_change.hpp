#pragma once
// The audit sentences of a change of the signed rules: what the newest
// version after a store changed against the newest before it, in a fixed
// order (recovery code, people, devices, rules, subnet approvals and their
// order, DNS, settings, invitations made and revoked). Pure: it reads the two
// states and the time, and cannot fail.

#include <cstdint>
#include <string>
#include <vector>

#include "control/store/trust.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::signed_rules {

std::vector<std::string> describe_rules_change(const store::Known& before, const store::Known& after,
                                               std::uint64_t now_ms);
std::string describe_invite(const store::Known& known, const mesh::rules::Invite& invite);

using mesh::rules::signers_fingerprint;

}  // namespace quorvel::signed_rules
