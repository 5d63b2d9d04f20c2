/*
 * Writes port rules as text: port_rule_text passes on to the wire form, and port_rule_debug spells
 * out a rule's fields, using selector_debug for both of its ends.
 */
#include "control/services/port_grants.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "control/wire/access.hpp"
#include "proto/address.hpp"

namespace quorvel::services {

std::string port_rule_text(const proto::PortRuleSpec& spec) { return wire::port_rule_text(spec); }

namespace {

std::string selector_debug(const proto::Selector& selector) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, proto::selector::Any>) {
          return "Any";
        } else if constexpr (std::is_same_v<S, proto::selector::Device>) {
          return fmt::format("Device(\"{}\")", s.name);
        } else if constexpr (std::is_same_v<S, proto::selector::Tag>) {
          return fmt::format("Tag(\"{}\")", s.tag);
        } else if constexpr (std::is_same_v<S, proto::selector::Role>) {
          return fmt::format("Role({})", s.role == proto::Role::Admin ? "Admin" : "Member");
        } else {
          // Takes the one kind left, User. A new selector kind without an email member fails to
          // compile here until it gets its own branch.
          return fmt::format("User(\"{}\")", s.email);
        }
      },
      selector);
}

}  // namespace

std::string port_rule_debug(const proto::PortRule& rule) {
  std::string ranges;
  // Each range is written as a pair, so 443 to 443 and 8000 to 8100 become "(443, 443), (8000,
  // 8100)"; no ranges give "Ports([])".
  for (const auto& [first, last] : rule.spec.ports.ranges) {
    if (!ranges.empty()) ranges += ", ";
    ranges += fmt::format("({}, {})", first, last);
  }
  return fmt::format("PortRule {{ id: {}, spec: PortRuleSpec {{ from: {}, to: {}, ports: Ports([{}]) }} }}", rule.id,
                     selector_debug(rule.spec.from), selector_debug(rule.spec.to), ranges);
}

}  // namespace quorvel::services
