#include "control/wire/access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mesh/rules/selectors.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::wire {

namespace {

bool pair_may_reach(const proto::Device& from, const proto::Device& to) {
  return from.kind == proto::DeviceKind::Client && to.kind == proto::DeviceKind::Agent &&
         from.status == proto::DeviceStatus::Active;
}

}  // namespace

proto::Permissions rule_permissions(std::span<const proto::Rule> rules, const proto::Device& from,
                                    const proto::Device& to) {
  proto::Permissions out;
  if (!pair_may_reach(from, to)) return out;
  for (const auto& rule : rules)
    if (selector_matches(rule.spec.from, from) && selector_matches(rule.spec.to, to)) out.bits |= rule.spec.allow.bits;
  out.bits &= proto::Permissions::all;
  return out;
}

std::string access_rule_text(const proto::RuleSpec& rule) {
  return fmt::format("{} -> {}: {}", mesh::rules::selector_text(rule.from), mesh::rules::selector_text(rule.to),
                     proto::permissions_text(rule.allow));
}

std::string port_rule_text(const proto::PortRuleSpec& rule) {
  return fmt::format("{} -> {}: ports {}", mesh::rules::selector_text(rule.from), mesh::rules::selector_text(rule.to),
                     proto::format_ports(rule.ports));
}

}  // namespace quorvel::wire
