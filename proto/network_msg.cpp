#include "proto/network_msg.hpp"

#include <fmt/format.h>

namespace quorvel::proto {

Result<void> check_port_rule(const PortRuleSpec& rule) {
  if (rule.ports.ranges.empty()) return fail("a rule for ports must name at least one port");
  if (rule.ports.ranges.size() > max_port_rule_ranges)
    return fail(fmt::format("a rule can have at most {} ports and ranges", max_port_rule_ranges));
  if (std::holds_alternative<selector::Role>(rule.to) || std::holds_alternative<selector::User>(rule.to))
    return fail("roles and people apply to client devices; select machines by name, tag or *");
  return {};
}

}  // namespace quorvel::proto
