/*
 * Writes one rule as a single line, sender side first; both ends go through the same selector
 * formatter, so a selector reads alike in access and port lines, and only the tail differs.
 */
#include "control/wire/access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mesh/rules/selectors.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::wire {

std::string access_rule_text(const proto::RuleSpec& rule) {
  return fmt::format("{} -> {}: {}", mesh::rules::selector_text(rule.from), mesh::rules::selector_text(rule.to),
                     proto::permissions_text(rule.allow));
}

std::string port_rule_text(const proto::PortRuleSpec& rule) {
  return fmt::format("{} -> {}: ports {}", mesh::rules::selector_text(rule.from), mesh::rules::selector_text(rule.to),
                     proto::format_ports(rule.ports));
}

}  // namespace quorvel::wire
