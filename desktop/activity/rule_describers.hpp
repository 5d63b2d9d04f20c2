#pragma once
// Access rules in words, the same on every page that shows one: the
// activity list (a rule change as the control plane recorded it), the
// access page and the rule form (each rule as a sentence), and the
// effective-access grid (what the rules add up to).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/activity/activity_record.hpp"
#include "mesh/rules/document.hpp"
#include "proto/access.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

// The titles of the permissions, in bit order.
inline constexpr std::array<std::string_view, 7> permission_titles = {
    "Run commands",   "Open shells",        "Read files",     "Write files",
    "Use the screen", "Use serial devices", "Use USB devices"};
// A permission inside a sentence: its title with a small first letter
// ("use USB devices"); "" past the seven.
std::string permission_in_sentence(std::size_t bit);

// Who a rule lets reach out: "Everyone", "Device laptop", "Devices tagged
// work", "Admins", "Members", or the person's name.
std::string describe_rule_sources(const proto::Selector& from, const People& people);
// Which machines: "all machines", the machine's name, "machines tagged
// servers"; a role or a person names no machine at all.
std::string describe_rule_machines(const proto::Selector& to);
// "do nothing", "run commands, open shells and read files"; all seven:
// "run commands and use shells, files, the screen, serial and USB devices".
std::string describe_rule_targets(std::uint8_t bits);
// "all ports", "the port 22", "the ports 80, 443 and 8000-8100".
std::string describe_rule_ports(std::span<const proto::PortRange> ports);

// A rule as the pages draw it: who, then " can ", what, the joiner and where,
// each piece in its own colour.
struct RuleSentence {
  std::string who, what, joiner, where;
  std::string text() const { return who + " can " + what + joiner + where; }
};
RuleSentence access_rule_words(const proto::RuleSpec& rule, const People& people);
RuleSentence port_rule_words(const proto::PortRuleSpec& rule, const People& people);
RuleSentence network_rule_words(const mesh::rules::SubnetRuleSpec& rule, const People& people);

// "Everyone can open shells on machines tagged servers".
std::string describe_access_rule(const proto::RuleSpec& rule, const People& people);
// "Carol can open the port 443 of nas".
std::string describe_port_rule(const proto::PortRuleSpec& rule, const People& people);
// "Carol can use the port 5432 of 10.1.0.0/16".
std::string describe_network_rule(const mesh::rules::SubnetRuleSpec& rule, const People& people);

}  // namespace quorvel::desktop
