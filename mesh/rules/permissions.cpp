#include "mesh/rules/permissions.hpp"

#include "mesh/rules/selectors.hpp"

namespace quorvel::mesh::rules {

proto::Permissions rule_permissions(std::span<const proto::Rule> rules, const proto::Device& from,
                                    const proto::Device& to) {
  proto::Permissions out;
  if (from.kind != proto::DeviceKind::Client || to.kind != proto::DeviceKind::Agent ||
      from.status != proto::DeviceStatus::Active)
    return out;
  for (const auto& rule : rules)
    if (selector_matches(rule.spec.from, from) && selector_matches(rule.spec.to, to)) out.bits |= rule.spec.allow.bits;
  out.bits &= proto::Permissions::all;
  return out;
}

}  // namespace quorvel::mesh::rules
