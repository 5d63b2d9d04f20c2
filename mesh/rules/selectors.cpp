/*
 * Turns the text typed for a side of a rule into a Selector, prints it back, checks rules and
 * decides which devices a selector matches. check_selector leaves a person as an address;
 * resolve_selector swaps that address for "#number", the form that check_stored_selector looks up
 * in a document. The rule checks look at the shape of a rule (permissions, port count, kinds of
 * side), not at whether the names in it exist. Nothing here keeps state between calls.
 */
#include "mesh/rules/selectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

// An empty text passes, so callers test for that themselves.
bool all_name_chars(std::string_view s) {
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

// Takes in DEL and the range up to 0x9F as well as the ASCII controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Counts entries, not single ports: a range such as 8000-9000 uses up one of the 64, not 1001.
// none_text lets each kind of rule word its own failure for zero.
Result<void> check_ports_count(std::size_t count, std::string_view none_text) {
  if (count == 0) return fail(std::string(none_text));
  if (count > max_rule_ports) return fail(fmt::format("a rule can have at most {} ports and ranges", max_rule_ports));
  return {};
}

}  // namespace

bool name_char(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

bool is_device_name(std::string_view name) {
  return !name.empty() && name.size() <= max_device_name_bytes && all_name_chars(name);
}

// The test for empty has to stay ahead of front(), which is undefined on an empty view.
bool is_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= max_tag_bytes && tag.front() != '-' && all_name_chars(tag);
}

std::string invalid_tag_text(std::string_view tag) {
  return fmt::format("invalid tag {}: use 1-{} lower-case letters, digits or dashes", tag, max_tag_bytes);
}

// Tests the shape only, on the normalised address, so the size limit and the returned value both
// refer to that form and not to what was typed.
Result<std::string> check_email(std::string_view text) {
  std::string e = normal_address(text);
  bool valid = e.size() <= 254;
  const std::size_t at = e.find('@');
  // The order matters: at + 1 is computed only once an "@" is known to be there and not at the
  // start. The dot must come after the "@"; one before it does not count.
  if (at == std::string::npos || at == 0 || e.find('.', at + 1) == std::string::npos) valid = false;
  // Steps by code points because Unicode spaces and the upper controls take several bytes in UTF-8
  // and a test of single bytes would miss them. Stops at the first bad one.
  for (std::size_t pos = 0; valid && pos < e.size();) {
    std::size_t len = 0;
    const char32_t c = next_code_point(e, pos, len);
    if (is_unicode_space(c) || is_control(c) || c == ',') valid = false;
    pos += len;
  }
  if (!valid) return fail(fmt::format("invalid email address {}", e));
  return e;
}

Result<std::variant<proto::Subnet, Selector>> parse_selector_or_subnet(std::string_view text) {
  const std::string_view t = trim_space(text);
  // The last case sends an incomplete address such as "10.0.0" to the subnet parser, so the
  // failure speaks of a network and not of a device name. The test for a colon keeps "user:"
  // selectors, whose addresses have dots, out of that case.
  const bool network = t.find('/') != std::string_view::npos || proto::IpAddr::parse(t) ||
                       (t.find('.') != std::string_view::npos && t.find(':') == std::string_view::npos);
  if (network) return std::variant<proto::Subnet, Selector>(QV_TRY(proto::Subnet::parse(t)));
  return std::variant<proto::Subnet, Selector>(QV_TRY(check_selector(t)));
}

// Prefixes are matched in lower case only. A text with any other prefix falls through to the
// device name and fails there, since ":" is not a name character.
Result<Selector> check_selector(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (t == "*") return Selector{proto::selector::Any{}};
  if (t.starts_with("tag:")) {
    // The rest is not trimmed again, so "tag: web" fails on its space.
    const std::string_view rest = t.substr(4);
    if (!is_tag(rest)) return fail(invalid_tag_text(rest));
    return Selector{proto::selector::Tag{std::string(rest)}};
  }
  if (t.starts_with("user:")) {
    auto email = check_email(t.substr(5));
    if (!email) return fail(std::move(email).error());
    return Selector{proto::selector::User{std::move(*email)}};
  }
  if (t.starts_with("role:")) {
    if (t == "role:admin") return Selector{proto::selector::Role{Role::Admin}};
    if (t == "role:member") return Selector{proto::selector::Role{Role::Member}};
    return fail(fmt::format("unknown role {} (use admin or member)", t.substr(5)));
  }
  std::string_view name = t;
  // The prefix is optional: "device:web-1" and "web-1" give the same selector.
  if (name.starts_with("device:")) name.remove_prefix(7);
  if (!is_device_name(name))
    return fail(fmt::format("invalid selector {}: use *, a device name, tag:NAME or role:admin|member", t));
  return Selector{proto::selector::Device{std::string(name)}};
}

// The case numbers follow the order of the variant's alternatives and must change with it. A sixth
// alternative would reach the default, where std::get<4> throws. A person already resolved prints
// as "user:#7".
std::string selector_text(const Selector& selector) {
  switch (selector.index()) {
    case 0: return "*";
    case 1: return std::get<1>(selector).name;
    case 2: return "tag:" + std::get<2>(selector).tag;
    case 3: return std::get<3>(selector).role == Role::Admin ? "role:admin" : "role:member";
    default: return "user:" + std::get<4>(selector).email;
  }
}

// Only the selector's side is normalised here, so an entry is found only if its address is already
// in normal form. Meant for addresses: a selector that already holds "#7" is looked up as one too.
Result<Selector> resolve_selector(std::span<const Entry> entries, const Selector& selector) {
  const auto* user = std::get_if<proto::selector::User>(&selector);
  if (!user) return selector;
  const std::string address = normal_address(user->email);
  for (const Entry& e : entries)
    if (e.email == address) return Selector{proto::selector::User{fmt::format("#{}", e.number)}};
  return fail(fmt::format("{} is not in this network", user->email));
}

std::string resolve_person_ref(std::span<const Entry> entries, std::string_view text) {
  if (!text.starts_with('#')) return std::string(text);
  std::string_view digits = text.substr(1);
  // from_chars takes no "+", so it is removed first: "#+07" becomes "07" and reads as 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::string(text);
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits must reach the end and fit 32 bits. "#7x" stops early and "#4294967296" overflows; both
  // come back unchanged.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::string(text);
  for (const Entry& e : entries)
    if (e.number == number) return e.email;
  return std::string(text);
}

// Stricter than resolve_person_ref, so each number has exactly one stored spelling: "#7" and "#0"
// pass, "#07" and "#+7" do not.
std::optional<std::uint32_t> stored_person_number(std::string_view text) {
  if (!text.starts_with('#')) return std::nullopt;
  const std::string_view digits = text.substr(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// "*" and roles pass without a lookup, as they name nothing that the document lists.
Result<void> check_stored_selector(const Document& document, const Selector& selector) {
  if (const auto* device = std::get_if<proto::selector::Device>(&selector)) {
    for (const Member& m : document.devices)
      if (m.name == device->name) return {};
    return fail(fmt::format("no device is called {}", device->name));
  }
  // Only the form is checked; no device has to carry the tag.
  if (const auto* tag = std::get_if<proto::selector::Tag>(&selector)) {
    if (!is_tag(tag->tag)) return fail(invalid_tag_text(tag->tag));
    return {};
  }
  if (const auto* user = std::get_if<proto::selector::User>(&selector)) {
    // A malformed reference and an unknown number end in the same failure.
    if (auto number = stored_person_number(user->email))
      for (const Person& p : document.people)
        if (p.number == *number) return {};
    return fail("a rule is for somebody who is not here");
  }
  return {};
}

Result<void> check_access_rule(const proto::RuleSpec& rule) {
  // Bits outside Permissions::all do not count, so a rule with only such bits allows nothing.
  if ((rule.allow.bits & proto::Permissions::all) == 0) return fail("a rule must allow something");
  if (std::holds_alternative<proto::selector::Role>(rule.to))
    return fail("roles apply to client devices; select machines by name, tag or *");
  return {};
}

Result<void> check_port_rule(const proto::PortRuleSpec& rule) {
  QV_TRY(check_ports_count(rule.ports.ranges.size(), "a rule for ports must name at least one port"));
  if (std::holds_alternative<proto::selector::Role>(rule.to) || std::holds_alternative<proto::selector::User>(rule.to))
    return fail("roles and people apply to client devices; select machines by name, tag or *");
  return {};
}

Result<void> check_machine_rule(const MachineRuleSpec& rule) {
  QV_TRY(check_ports_count(rule.ports.ranges.size(), "a rule between machines must name at least one port"));
  // Checks from before to, so when both are wrong the message names from.
  for (const Selector* side : {&rule.from, &rule.to})
    if (!std::holds_alternative<proto::selector::Device>(*side) && !std::holds_alternative<proto::selector::Tag>(*side))
      return fail(fmt::format(
          "a rule between machines names its machines by name or tag:NAME, not {}: *, roles and people never match "
          "machines",
          selector_text(*side)));
  return {};
}

Result<void> check_subnet_rule(const SubnetRuleSpec& rule) {
  return check_ports_count(rule.ports.ranges.size(), "a rule for a subnet must name at least one port");
}

// The pointer leads into the selector and is valid only while that lives, so do not pass a
// temporary and keep the result.
const std::string* selected_device_name(const Selector& selector) {
  const auto* device = std::get_if<proto::selector::Device>(&selector);
  return device ? &device->name : nullptr;
}

bool selector_matches_any_kind(const Selector& selector, const proto::Device& device) {
  namespace s = proto::selector;
  if (std::holds_alternative<s::Any>(selector)) return true;
  if (const auto* d = std::get_if<s::Device>(&selector)) return d->name == device.name;
  if (const auto* t = std::get_if<s::Tag>(&selector))
    return std::find(device.tags.begin(), device.tags.end(), t->tag) != device.tags.end();
  if (const auto* r = std::get_if<s::Role>(&selector)) return r->role == device.role;
  // User is the one alternative left here, so get cannot throw; a new alternative needs its own
  // branch above. The comparison is exact, so both sides must hold the person in the same form,
  // "#7" or an address.
  const auto& user = std::get<s::User>(selector);
  return device.user && *device.user == user.email;
}

// "*" gives false even for a machine, in line with check_machine_rule, which refuses it as a side.
bool selector_names_machine(const Selector& selector, const proto::Device& device) {
  if (device.kind != proto::DeviceKind::Agent) return false;
  if (const auto* named = std::get_if<proto::selector::Device>(&selector)) return named->name == device.name;
  if (const auto* tag = std::get_if<proto::selector::Tag>(&selector))
    return std::find(device.tags.begin(), device.tags.end(), tag->tag) != device.tags.end();
  return false;
}

bool selector_matches(const Selector& selector, const proto::Device& device) {
  const bool of_a_person = std::holds_alternative<proto::selector::Role>(selector) ||
                           std::holds_alternative<proto::selector::User>(selector);
  // Must come before the comparison, which would otherwise match a machine that has a role or an
  // owner.
  if (of_a_person && device.kind != proto::DeviceKind::Client) return false;
  return selector_matches_any_kind(selector, device);
}

}  // namespace quorvel::mesh::rules
