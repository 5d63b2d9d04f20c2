#pragma once
// How the Access page says a rule: one sentence (who, "can", what, where)
// and, under it, whom and which machines it matches now.

#include <span>
#include <string>
#include <vector>

#include "desktop/activity/rule_describers.hpp"
#include "mesh/rules/document.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

// "run commands", "open shells and read files", "do everything".
std::string permission_words(proto::Permissions allow);
// "the port 443", "the ports 22 and 8000-8100", "all ports".
std::string port_words(const proto::Ports& ports);

RuleSentence access_rule_sentence(const proto::RuleSpec& rule, std::span<const proto::User> people);
RuleSentence port_rule_sentence(const proto::PortRuleSpec& rule, std::span<const proto::User> people);
// "… can use the port 5432 of 10.1.0.0/16".
RuleSentence network_rule_sentence(const mesh::rules::SubnetRuleSpec& rule, std::span<const proto::User> people);

struct MatchText {
  std::string text;
  bool now = false;  // "Now: …"
};
// `devices` are the network's devices, machines among them.
MatchText rule_match_text(const proto::Selector& from, const proto::Selector& to, std::span<const proto::User> people,
                          std::span<const proto::Device> devices);

// Whom a rule for a network behind machines matches now, and through which
// machines: those whose approved networks hold the rule's address.
MatchText network_rule_match_text(const mesh::rules::SubnetRuleSpec& rule, std::span<const proto::User> people,
                                  std::span<const proto::Device> devices,
                                  std::span<const mesh::rules::Approval> approved);

// What the device picker of the rule editor offers: for each person's
// device (a Client) in order, its name and "{name} · {kind} · {owner}",
// the kind "app", "private network" or "command line", the owner the
// person's display name or "nobody's".
std::vector<std::pair<std::string, std::string>> client_device_choices(std::span<const proto::Device> devices,
                                                                       std::span<const proto::User> people);

}  // namespace quorvel::desktop
