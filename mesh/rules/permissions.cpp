/*
 * Works out permissions by OR-ing the bits of the matching rules, after a check that the pair of
 * devices can have any at all. Both public overloads share one template, which sees list items and
 * pointers to them alike through rule_of.
 */
#include "mesh/rules/permissions.hpp"

#include "mesh/rules/selectors.hpp"

namespace quorvel::mesh::rules {

namespace {

const proto::Rule& rule_of(const proto::Rule& rule) { return rule; }
// Pointers are followed unchecked, so a picked list must not hold null.
const proto::Rule& rule_of(const proto::Rule* rule) { return *rule; }

template <class Rules>
proto::Permissions permissions_of(const Rules& rules, const proto::Device& from, const proto::Device& to) {
  proto::Permissions out;
  // Decided before any rule is read, so no rule can open another pairing.
  if (!reaches_out(from, to)) return out;
  for (const auto& item : rules) {
    const proto::Rule& rule = rule_of(item);
    if (selector_matches(rule.spec.from, from) && selector_matches(rule.spec.to, to)) out.bits |= rule.spec.allow.bits;
  }
  // Bits outside the known set are dropped, even when a rule carries them.
  out.bits &= proto::Permissions::all;
  return out;
}

}  // namespace

bool reaches_out(const proto::Device& from, const proto::Device& to) {
  return from.kind == proto::DeviceKind::Client && to.kind == proto::DeviceKind::Agent &&
         from.status == proto::DeviceStatus::Active;
}

proto::Permissions rule_permissions(std::span<const proto::Rule> rules, const proto::Device& from,
                                    const proto::Device& to) {
  return permissions_of(rules, from, to);
}

proto::Permissions rule_permissions(std::span<const proto::Rule* const> rules, const proto::Device& from,
                                    const proto::Device& to) {
  return permissions_of(rules, from, to);
}

}  // namespace quorvel::mesh::rules
