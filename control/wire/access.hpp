#pragma once
// What a network's rules let one device do on another: the permissions the
// access rules give (the ports the port rules open are mesh/rules/port_grants).
// Only a person's device (Client) that is Active reaches out, and only to a
// machine (Agent); every other pair gets nothing, whatever the rules say.
//
// Also the one-line texts of rules in audit records:
//   access rule   "tag:ops -> *: exec,read"
//   port rule     "* -> nas: ports 22,8000-8080"

#include <span>
#include <string>
#include <vector>

#include "mesh/rules/selectors.hpp"
#include "proto/access.hpp"
#include "proto/address.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::wire {

using mesh::rules::selector_matches;

proto::Permissions rule_permissions(std::span<const proto::Rule> rules, const proto::Device& from,
                                    const proto::Device& to);

std::string access_rule_text(const proto::RuleSpec& rule);
std::string port_rule_text(const proto::PortRuleSpec& rule);

}  // namespace quorvel::wire
