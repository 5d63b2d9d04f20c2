#pragma once
// What a network's rules let one device do on another is the rules code's
// rule_permissions (mesh/rules/permissions.hpp), the same that machines and
// the app ask.
//
// The one-line texts of rules in audit records:
//   access rule   "tag:ops -> *: exec,read"
//   port rule     "* -> nas: ports 22,8000-8080"

#include <span>
#include <string>
#include <vector>

#include "mesh/rules/permissions.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/access.hpp"
#include "proto/address.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::wire {

using mesh::rules::rule_permissions;
using mesh::rules::selector_matches;

std::string access_rule_text(const proto::RuleSpec& rule);
std::string port_rule_text(const proto::PortRuleSpec& rule);

}  // namespace quorvel::wire
