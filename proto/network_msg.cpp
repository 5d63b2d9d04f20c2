/*
 * Checks port rules and wraps the body codec's templates in one plain function for each network
 * message.
 */
#include "proto/network_msg.hpp"

#include <fmt/format.h>

namespace quorvel::proto {

Result<void> check_port_rule(const PortRuleSpec& rule) {
  if (rule.ports.ranges.empty()) return fail("a rule for ports must name at least one port");
  // A range counts once however many ports it spans; 64 entries pass and 65 are refused.
  if (rule.ports.ranges.size() > max_port_rule_ranges)
    return fail(fmt::format("a rule can have at most {} ports and ranges", max_port_rule_ranges));
  // Only `to` is tested, since `from` selects people's devices and may well hold a role or a user.
  if (std::holds_alternative<selector::Role>(rule.to) || std::holds_alternative<selector::User>(rule.to))
    return fail("roles and people apply to client devices; select machines by name, tag or *");
  return {};
}

std::vector<std::uint8_t> encode_network_request(const NetworkRequest& request) { return encode_body(request); }

// This decoder and those below hand on decode_body's error unchanged.
Decoded<PortRulesAnswer> decode_port_rules_answer(std::span<const std::uint8_t> body) {
  return decode_body<PortRulesAnswer>(body);
}

Decoded<PortsWatchAnswer> decode_ports_watch_answer(std::span<const std::uint8_t> body) {
  return decode_body<PortsWatchAnswer>(body);
}

Decoded<MapAnswer> decode_map_answer(std::span<const std::uint8_t> body) { return decode_body<MapAnswer>(body); }

Decoded<PortRule> decode_port_rule(std::span<const std::uint8_t> body) { return decode_body<PortRule>(body); }

}  // namespace quorvel::proto
