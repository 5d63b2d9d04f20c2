/*
 * Answers the service's questions about signers, visible devices and people from the data passed
 * in, keeping no state between calls. The signer checks read the stored chain's last header, and
 * the filters take their lists by value and return what is left. For comparing rule sets,
 * rule_lines has four helpers append to one list, and user selectors are turned into addresses
 * when a directory is given.
 */
#include "control/signed/trust_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "control/wire/access.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"
#include "proto/address.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::signed_rules {

namespace {

bool lists(std::span<const proto::Bytes32> ids, const proto::Bytes32& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A person named by number in the document reads as their address.
std::string selector_line(const proto::Selector& selector, const mesh::rules::Directory* people) {
  // Without a directory, or for a selector that is not a user, the plain selector text is used.
  if (people)
    if (const auto* user = std::get_if<proto::selector::User>(&selector))
      return "user:" + mesh::rules::resolve_person_ref(people->people, user->email);
  return mesh::rules::selector_text(selector);
}

}  // namespace

// With nothing stored there is no signer list, so the answer is false for everyone.
bool is_signer(std::span<const proto::SignedHeader> stored, const proto::Bytes32& id) {
  return !stored.empty() && lists(stored.back().header.signers, id);
}

// Each new version is held against the list of the one before it. With version 3 stored and 3, 4
// and 5 proposed, 3 is skipped, 4 is checked against the list in 3, and 5 against the list in 4.
// An empty store gives false, as there is no predecessor. Only ids are compared; no signature is
// verified here.
bool first_unlisted_signer(std::span<const proto::SignedHeader> stored, std::span<const proto::SignedHeader> proposed) {
  if (stored.empty()) return false;
  const proto::Header* previous = &stored.back().header;
  const std::uint64_t newest = previous->number;
  for (const proto::SignedHeader& v : proposed) {
    if (v.header.number <= newest) continue;
    if (previous->signers.empty() || !lists(previous->signers, v.by)) return true;
    previous = &v.header;
  }
  return false;
}

std::vector<proto::Binding> keep_member_bindings(std::vector<proto::Binding> bindings,
                                                 const mesh::rules::Document& document) {
  // Filtering comes before the cut, so devices outside the document do not use up the 64 places.
  std::erase_if(bindings, [&](const proto::Binding& b) { return !mesh::rules::find_member(document, b.device); });
  if (bindings.size() > max_bindings_shown) bindings.resize(max_bindings_shown);
  return bindings;
}

std::vector<proto::Waiting> keep_own_waiting(std::vector<proto::Waiting> waiting, const proto::Bytes32& caller,
                                             std::string_view caller_email) {
  std::erase_if(waiting, [&](const proto::Waiting& w) {
    // A missing e-mail is tested before the comparison that reads it, so a device without one is
    // dropped.
    return w.id == caller || w.place == proto::Place::Machine || !w.email || *w.email != caller_email;
  });
  return waiting;
}

const mesh::rules::Entry* person_by_email(std::span<const mesh::rules::Entry> people, std::string_view email) {
  const std::string wanted = mesh::rules::ascii_lower(mesh::rules::trim_space(email));
  for (const mesh::rules::Entry& e : people)
    if (e.email == wanted) return &e;
  return nullptr;
}

void access_rule_lines(std::span<const proto::Rule> rules, const mesh::rules::Directory* people,
                       std::vector<RuleLine>& out) {
  for (const proto::Rule& r : rules)
    out.emplace_back(r.id, fmt::format("{} -> {}: {}", selector_line(r.spec.from, people),
                                       selector_line(r.spec.to, people), proto::permissions_text(r.spec.allow)));
}

void port_rule_lines(std::span<const proto::PortRule> rules, const mesh::rules::Directory* people,
                     std::vector<RuleLine>& out) {
  for (const proto::PortRule& r : rules)
    out.emplace_back(r.id, fmt::format("{} -> {}: ports {}", selector_line(r.spec.from, people),
                                       selector_line(r.spec.to, people), proto::format_ports(r.spec.ports)));
}

void subnet_rule_lines(std::span<const mesh::rules::SubnetRule> rules, const mesh::rules::Directory* people,
                       std::vector<RuleLine>& out) {
  // The target is an address range rather than a selector, so the directory matters only for the
  // source.
  for (const mesh::rules::SubnetRule& r : rules)
    out.emplace_back(r.id, fmt::format("{} -> {}: ports {}", selector_line(r.spec.from, people),
                                       r.spec.to.to_string(), proto::format_ports(r.spec.ports)));
}

void machine_rule_lines(std::span<const mesh::rules::MachineRule> rules, std::vector<RuleLine>& out) {
  for (const mesh::rules::MachineRule& r : rules)
    out.emplace_back(r.id, fmt::format("machine {} -> machine {}: ports {}", mesh::rules::selector_text(r.spec.from),
                                       mesh::rules::selector_text(r.spec.to), proto::format_ports(r.spec.ports)));
}

// Lines keep the document's order within each kind, so the same rules in another order give a
// different list.
std::vector<RuleLine> rule_lines(const mesh::rules::Document& document, const mesh::rules::Directory* people) {
  std::vector<RuleLine> out;
  access_rule_lines(document.access, people, out);
  port_rule_lines(document.ports, people, out);
  subnet_rule_lines(document.subnets.rules, people, out);
  machine_rule_lines(document.machines, out);
  return out;
}

}  // namespace quorvel::signed_rules
