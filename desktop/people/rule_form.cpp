/*
 * Reads the numbered choices of the form into typed selectors and a rule, and fills the form back
 * from an existing rule. check_rule_form settles who first, then where; a target behind a machine
 * goes to check_behind, and otherwise the presence of the port text decides between a permission
 * rule and a port rule. take_selectors does the reverse for the rule_form_from overloads, so its
 * numbers for who and where must stay the same as check_rule_form's.
 */
#include "desktop/people/rule_form.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <variant>

#include "base/text.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/rules/fronts.hpp"
#include "proto/address.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::desktop {

// Trimming and lowering come before the test, so " Web-1 " is taken as "web-1" and the length is
// that of the trimmed text.
Result<std::string> check_tag(std::string_view text, std::string_view empty) {
  std::string tag(trim(text));
  // std::tolower is undefined for negative values, which a plain char can have for a non-ASCII
  // byte, hence the cast.
  for (auto& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (tag.empty()) return fail(std::string(empty));
  // A tag has 1 to 32 characters and does not start with a dash: "-db" is refused, "db-" passes.
  // front() needs the empty case to have returned above.
  const bool valid = tag.size() <= 32 && tag.front() != '-' && std::all_of(tag.begin(), tag.end(), [](char c) {
                       return c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                     });
  if (!valid) return fail("Tags have only letters, digits and dashes");
  return tag;
}

namespace {

// Sets only the fields that go with the chosen kinds; the others keep their defaults.
void take_selectors(RuleForm& form, const proto::Selector& from, const proto::Selector& to) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, proto::selector::Any>) {
          form.who = 0;
        } else if constexpr (std::is_same_v<S, proto::selector::Role>) {
          form.who = s.role == proto::Role::Admin ? 1 : 2;
        } else if constexpr (std::is_same_v<S, proto::selector::User>) {
          form.who = 3;
          form.person = s.email;
        } else if constexpr (std::is_same_v<S, proto::selector::Device>) {
          form.who = 4;
          form.device = s.name;
        } else {
          // The one alternative left must have a tag member: a new selector kind without one fails
          // to compile here instead of being taken for a tag.
          form.who = 5;
          form.who_tag = s.tag;
        }
      },
      from);
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, proto::selector::Any>) {
          form.where = 0;
        } else if constexpr (std::is_same_v<S, proto::selector::Device>) {
          form.where = 1;
          form.machine = s.name;
        } else if constexpr (std::is_same_v<S, proto::selector::Tag>) {
          form.where = 2;
          form.machine_tag = s.tag;
        } else {
          // The machine stays empty, so check_rule_form answers "Choose a machine" rather than
          // letting the copy widen to all machines.
          form.where = 1;
        }
      },
      to);
}

constexpr std::string_view bad_ports = "Ports are numbers and ranges, such as 443, 8000-8100";

// Behind a machine only ports can be opened: of an address or a network
// that can be reached through a machine, or of a host by its name there.
Result<NewRule> check_behind(const RuleForm& form, proto::Selector from,
                             std::span<const mesh::rules::SubnetRule> subnet_rules) {
  const std::string behind(trim(form.behind));
  if (behind.empty()) return fail("Enter an address, or a network such as 192.168.1.0/24");
  if (!form.ports) return fail("Only ports can be opened there");
  // Parsed here, but looked at only once the address or name has passed, so that a message about
  // those comes first.
  auto ports = proto::parse_port_ranges(*form.ports);
  // A slash alone is enough to take this path: a mistyped network is then reported as a network
  // and not tried as a host name.
  if (proto::IpAddr::parse(behind) || behind.find('/') != std::string::npos) {
    auto network = proto::Subnet::parse(behind);
    if (!network || !proto::subnet_offer_problem(*network))
      return fail("That is no address or network that can be reached through a machine");
    if (!ports) return fail(std::string(bad_ports));
    if (ports->ranges.empty()) return fail("Enter the ports");
    // The limit counts ranges, not ports: 8000-8100 is one.
    if (ports->ranges.size() > proto::max_port_rule_ranges) return fail("Those are too many ports for one rule");
    const mesh::rules::SubnetRuleSpec spec{std::move(from), *network, *ports};
    if (std::any_of(subnet_rules.begin(), subnet_rules.end(), [&](const mesh::rules::SubnetRule& r) {
          return r.spec.from == spec.from && r.spec.to == spec.to && r.spec.ports.ranges == spec.ports.ranges;
        }))
      return fail("This rule already exists");
    return NewRule{new_rule::Network{spec}};
  }
  std::string host = behind;
  // Brackets around the text are dropped: "[db.lan]" has 8 characters, and substr(1, 6) leaves
  // "db.lan".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = lower(host);
  if (!mesh::rules::is_host_name(host)) return fail("That is no address, network or name");
  if (!ports) return fail(std::string(bad_ports));
  if (ports->ranges.empty()) return fail("Enter the ports");
  if (ports->ranges.size() > proto::max_port_rule_ranges) return fail("Those are too many ports for one rule");
  return NewRule{new_rule::Host{std::move(from), std::move(host), *ports}};
}

}  // namespace

// Leaves ports absent, which is what makes check_rule_form read the form as a permission rule
// again.
RuleForm rule_form_from(const proto::RuleSpec& rule) {
  RuleForm form;
  take_selectors(form, rule.from, rule.to);
  form.allow = static_cast<std::uint8_t>(rule.allow.bits & proto::Permissions::all);
  return form;
}

RuleForm rule_form_from(const proto::PortRuleSpec& rule) {
  RuleForm form;
  take_selectors(form, rule.from, rule.to);
  form.ports = proto::format_ports(rule.ports);
  return form;
}

RuleForm rule_form_from(const mesh::rules::SubnetRuleSpec& rule) {
  RuleForm form;
  // The Any target sets where to 0, so the 3 has to be assigned after this call.
  take_selectors(form, rule.from, proto::selector::Any{});
  form.where = 3;
  form.behind = rule.to.to_string();
  form.ports = proto::format_ports(rule.ports);
  return form;
}

Result<NewRule> check_rule_form(const RuleForm& form, std::span<const proto::Rule> rules,
                                std::span<const proto::PortRule> port_rules,
                                std::span<const mesh::rules::SubnetRule> subnet_rules) {
  proto::Selector from;
  switch (form.who) {
    case 0:
      from = proto::selector::Any{};
      break;
    case 1:
      from = proto::selector::Role{proto::Role::Admin};
      break;
    case 2:
      from = proto::selector::Role{proto::Role::Member};
      break;
    case 3:
      if (form.person.empty()) return fail("Choose a person");
      from = proto::selector::User{form.person};
      break;
    case 4:
      if (form.device.empty()) return fail("Choose a device");
      from = proto::selector::Device{form.device};
      break;
    // Takes 5 and any number not listed above. QV_TRY returns check_tag's message from this
    // function when the tag fails.
    default:
      from = proto::selector::Tag{QV_TRY(check_tag(form.who_tag, "Choose a tag for the devices"))};
  }
  proto::Selector to;
  switch (form.where) {
    case 0:
      to = proto::selector::Any{};
      break;
    case 1:
      if (form.machine.empty()) return fail("Choose a machine");
      to = proto::selector::Device{form.machine};
      break;
    case 3:
      // Leaves before the port and duplicate checks below, as check_behind does its own; `from` is
      // moved and not used again on this path.
      return check_behind(form, std::move(from), subnet_rules);
    default:
      to = proto::selector::Tag{QV_TRY(check_tag(form.machine_tag, "Choose a tag for the machines"))};
  }
  // Presence counts, not content: an empty text still means a port rule, one that lacks its ports.
  if (!form.ports) {
    const proto::Permissions allow{static_cast<std::uint8_t>(form.allow & proto::Permissions::all)};
    if (allow.bits == 0) return fail("Choose what the rule allows");
    const proto::RuleSpec spec{from, to, allow};
    // The whole spec is compared, so the same who and where with other permissions is a new rule.
    if (std::any_of(rules.begin(), rules.end(), [&](const proto::Rule& r) { return r.spec == spec; }))
      return fail("This rule already exists");
    return NewRule{new_rule::Access{spec}};
  }
  auto ports = proto::parse_port_ranges(*form.ports);
  if (!ports) return fail(std::string(bad_ports));
  if (ports->ranges.empty()) return fail("Enter the ports");
  if (ports->ranges.size() > proto::max_port_rule_ranges) return fail("Those are too many ports for one rule");
  const proto::PortRuleSpec spec{from, to, *ports};
  if (std::any_of(port_rules.begin(), port_rules.end(), [&](const proto::PortRule& r) {
        return r.spec.from == from && r.spec.to == to && r.spec.ports.ranges == spec.ports.ranges;
      }))
    return fail("This rule already exists");
  return NewRule{new_rule::Ports{spec}};
}

}  // namespace quorvel::desktop
