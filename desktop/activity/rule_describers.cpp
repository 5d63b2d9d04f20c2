/*
 * Puts access, port and network rules into English. The describe functions each word one part of a
 * rule; the three functions ending in _words assemble these parts into a RuleSentence, and the
 * matching describe_*_rule functions return its plain text. Both forms thus share one wording, and
 * a change to a part shows in each rule kind that uses it.
 */
#include "desktop/activity/rule_describers.hpp"

#include <cctype>
#include <type_traits>
#include <vector>

#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {

std::string describe_rule_sources(const proto::Selector& from, const People& people) {
  return std::visit(
      [&](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, proto::selector::Any>)
          return "Everyone";
        else if constexpr (std::is_same_v<S, proto::selector::Device>)
          return "Device " + s.name;
        else if constexpr (std::is_same_v<S, proto::selector::Tag>)
          return "Devices tagged " + s.tag;
        else if constexpr (std::is_same_v<S, proto::selector::Role>)
          return s.role == proto::Role::Admin ? "Admins" : "Members";
        else
          return person_name(people, s.email);
      },
      from);
}

// Unlike the sources, the last branch takes every other kind, so a new selector kind would read as
// "no machines" until it gets a branch.
std::string describe_rule_machines(const proto::Selector& to) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, proto::selector::Any>)
          return "all machines";
        else if constexpr (std::is_same_v<S, proto::selector::Device>)
          return s.name;
        else if constexpr (std::is_same_v<S, proto::selector::Tag>)
          return "machines tagged " + s.tag;
        else
          return "no machines";  // a role or a person is never a machine
      },
      to);
}

std::string permission_in_sentence(std::size_t bit) {
  if (bit >= permission_titles.size()) return {};
  std::string words(permission_titles[bit]);
  // Only the first letter is lowered, so capitals further on stay. The inner cast is needed
  // because tolower is undefined for negative char values.
  words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  return words;
}

std::string describe_rule_targets(std::uint8_t bits) {
  // Unknown bits go first, so they can neither hide a full set from the comparison below nor keep
  // a rule without known bits from reading "do nothing".
  bits &= proto::Permissions::all;
  // All seven are still no port and no network behind a machine: those have
  // rules of their own, and words that promised everything would hide it.
  if (bits == proto::Permissions::all) return "run commands and use shells, files, the screen, serial and USB devices";
  if (bits == 0) return "do nothing";
  std::vector<std::string> words;
  // Bit i belongs to the title at index i, so the titles must stay in the order of the bits.
  for (std::size_t i = 0; i < permission_titles.size(); ++i)
    if (bits & (1u << i)) words.push_back(permission_in_sentence(i));
  return join_names(words);
}

std::string describe_rule_ports(std::span<const proto::PortRange> ports) {
  // Only the single full range matches; the same ports split over two ranges are listed.
  if (ports.size() == 1 && ports[0] == proto::PortRange{1, 65535}) return "all ports";
  const std::string text = proto::format_ports(proto::Ports{{ports.begin(), ports.end()}});
  std::vector<std::string> parts;
  for (auto part : split_words(text, ',')) parts.emplace_back(part);
  // One range is singular only when it holds one port: 80 to 80 gives "the port", 80 to 90 "the
  // ports".
  const bool one = ports.size() == 1 && ports[0].first == ports[0].second;
  return std::string(one ? "the port " : "the ports ") + join_names(parts);
}

// Filled by position: who, what, the joining word with its own spaces, and where.
RuleSentence access_rule_words(const proto::RuleSpec& rule, const People& people) {
  return {describe_rule_sources(rule.from, people), describe_rule_targets(rule.allow.bits), " on ",
          describe_rule_machines(rule.to)};
}

RuleSentence port_rule_words(const proto::PortRuleSpec& rule, const People& people) {
  return {describe_rule_sources(rule.from, people), "open " + describe_rule_ports(rule.ports.ranges), " of ",
          describe_rule_machines(rule.to)};
}

// The target is an address written out by to_string, not a selector, so describe_rule_machines has
// no part here.
RuleSentence network_rule_words(const mesh::rules::SubnetRuleSpec& rule, const People& people) {
  return {describe_rule_sources(rule.from, people), "use " + describe_rule_ports(rule.ports.ranges), " of ",
          rule.to.to_string()};
}

std::string describe_access_rule(const proto::RuleSpec& rule, const People& people) {
  return access_rule_words(rule, people).text();
}
std::string describe_port_rule(const proto::PortRuleSpec& rule, const People& people) {
  return port_rule_words(rule, people).text();
}
std::string describe_network_rule(const mesh::rules::SubnetRuleSpec& rule, const People& people) {
  return network_rule_words(rule, people).text();
}

}  // namespace quorvel::desktop
