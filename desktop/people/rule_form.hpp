#pragma once
// The Access page's add-rule form and its check: what the admin chose in
// the Who, Can and Where rows becomes a rule, or the first reason it cannot
// be one yet. The check runs on every frame; nothing is sent until it gives
// a rule.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/rules/document.hpp"
#include "proto/access.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::desktop {

// Who: 0 everyone, 1 admins, 2 members, 3 a person, 4 one device, 5 devices with a tag.
// Where: 0 all machines, 1 one machine, 2 machines with a tag, 3 an
// address, network or name behind a machine.
struct RuleForm {
  std::uint8_t who = 3;
  std::uint8_t where = 1;
  std::uint8_t allow = 0;
  std::string person, device, who_tag, machine, machine_tag, behind;
  // Absent: the rule gives permissions; present (even empty): it opens ports.
  std::optional<std::string> ports;
  std::optional<std::string> error;
  std::optional<UiJob<NoValue>> job;
};

namespace new_rule {
struct Access {
  proto::RuleSpec spec;
};
struct Ports {
  proto::PortRuleSpec spec;
};
// Ports of an address or a network behind the machines that carry it.
struct Network {
  mesh::rules::SubnetRuleSpec spec;
};
// Ports of a host that the machines with approved networks look up by name.
struct Host {
  proto::Selector from;
  std::string host;
  proto::Ports ports;
};
}  // namespace new_rule
using NewRule = std::variant<new_rule::Access, new_rule::Ports, new_rule::Network, new_rule::Host>;

// The tag trimmed and in lower case; `empty` when there is none.
Result<std::string> check_tag(std::string_view text, std::string_view empty);

// A rule copied into the form, to be edited and saved as a new one: the
// form holds only what the Who and Where rows can choose (a target that is
// a person or a role starts as one machine still to be chosen).
RuleForm rule_form_from(const proto::RuleSpec& rule);
RuleForm rule_form_from(const proto::PortRuleSpec& rule);
RuleForm rule_form_from(const mesh::rules::SubnetRuleSpec& rule);

// The error's text is the form's message.
Result<NewRule> check_rule_form(const RuleForm& form, std::span<const proto::Rule> rules,
                                std::span<const proto::PortRule> port_rules,
                                std::span<const mesh::rules::SubnetRule> subnet_rules = {});

}  // namespace quorvel::desktop
