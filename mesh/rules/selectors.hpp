#pragma once
// Selectors name the sides of a rule: "*", a device name, "tag:NAME",
// "role:admin" / "role:member" or "user:ADDRESS". What people type is read
// into the text-derived form, where a person is an e-mail address; the
// document stores a person as "#" and their number instead, so that renaming
// an address in the directory does not touch the signed rules.
//
// Each check returns its first failure as a sentence for people.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "mesh/rules/document.hpp"
#include "proto/address.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::size_t max_device_name_bytes = 64;
inline constexpr std::size_t max_tag_bytes = 32;
inline constexpr std::size_t max_rule_ports = 64;

// "-", a digit or a-z: what names and tags are made of.
bool name_char(char c);
// 1 to 64 bytes of "-", digits and a-z (a leading "-" is allowed).
bool is_device_name(std::string_view name);
// 1 to 32 bytes of the same, not beginning with "-".
bool is_tag(std::string_view tag);
// "invalid tag {}: use 1-32 lower-case letters, digits or dashes"
std::string invalid_tag_text(std::string_view tag);

Result<Selector> check_selector(std::string_view text);
// What a form's field for "who or where" holds: a network (a text with a
// "/", an IP address, or a dot and no colon) or a selector.
Result<std::variant<proto::Subnet, Selector>> parse_selector_or_subnet(std::string_view text);
// The address trimmed and in lower case, when it is one.
Result<std::string> check_email(std::string_view text);

// "*", the name, "tag:...", "role:admin", "user:...".
std::string selector_text(const Selector& selector);

// A User selector by address becomes "#number"; the others stay.
Result<Selector> resolve_selector(std::span<const Entry> entries, const Selector& selector);
// "#7" (also "#+7", "#07") of a listed person becomes their address; any
// other text comes back as it is.
std::string resolve_person_ref(std::span<const Entry> entries, std::string_view text);

// A stored selector fits the document: named devices exist, tags are valid,
// "#n" names one of its people (without leading zeros).
Result<void> check_stored_selector(const Document& document, const Selector& selector);

// The number of a stored person reference "#n", when it is exactly that.
std::optional<std::uint32_t> stored_person_number(std::string_view text);

Result<void> check_access_rule(const proto::RuleSpec& rule);
Result<void> check_port_rule(const proto::PortRuleSpec& rule);
Result<void> check_machine_rule(const MachineRuleSpec& rule);
Result<void> check_subnet_rule(const SubnetRuleSpec& rule);

// Any device; the device's name; a tag it carries; the role of a person's
// device (Client); the owner of a person's device. Machines never match a
// role or a person.
bool selector_matches(const Selector& selector, const proto::Device& device);
// The same, but a role or a person is compared on any device that has one,
// machines too: the desktop's overlay of the devices the rules show.
bool selector_matches_any_kind(const Selector& selector, const proto::Device& device);

// A machine named by its name or one of its tags: the only sides a rule
// between machines has. A person's device is never named so.
bool selector_names_machine(const Selector& selector, const proto::Device& device);

// The device name a selector names, or null.
const std::string* selected_device_name(const Selector& selector);

}  // namespace quorvel::mesh::rules
