#pragma once
// Port grants for the port watch (mesh/rules/port_grants.hpp) and the texts
// in which the control server writes rules for ports.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mesh/rules/port_grants.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::services {

using mesh::rules::device_is_active;
using mesh::rules::port_grants_for;

// "tag:web -> *: ports 443,8000-8100", the form of audit sentences.
std::string port_rule_text(const proto::PortRuleSpec& spec);
// "PortRule { id: 4, spec: PortRuleSpec { from: Tag(\"web\"), ... } }", the
// form of the `rule` field of log lines.
std::string port_rule_debug(const proto::PortRule& rule);

}  // namespace quorvel::services
