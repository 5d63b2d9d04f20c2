#pragma once
// The small decisions of the signed-rules service: who may sign, whether a
// proposed run is signed by devices its predecessors allow, which bindings and
// waiting devices a caller sees, finding a person by e-mail, and the rules
// as (number, text) lines, so that two rule sets can be compared.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/rules/document.hpp"
#include "proto/member.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::signed_rules {

inline constexpr std::size_t max_bindings_shown = 64;

// The newest header's signer devices name the id.
bool is_signer(std::span<const proto::SignedHeader> stored, const proto::Bytes32& id);
// A proposed version above the newest stored one is signed by a device that
// the version before it does not list.
bool first_unlisted_signer(std::span<const proto::SignedHeader> stored, std::span<const proto::SignedHeader> proposed);
// Bindings of devices the document lists, store order, at most 64.
std::vector<proto::Binding> keep_member_bindings(std::vector<proto::Binding> bindings,
                                                 const mesh::rules::Document& document);
// The waiting apps and services of the caller's person, without the caller;
// e-mails compared byte for byte.
std::vector<proto::Waiting> keep_own_waiting(std::vector<proto::Waiting> waiting, const proto::Bytes32& caller,
                                             std::string_view caller_email);
// Trimmed and lower-cased input against the stored addresses as stored.
const mesh::rules::Entry* person_by_email(std::span<const mesh::rules::Entry> people, std::string_view email);

using RuleLine = std::pair<std::uint64_t, std::string>;

void access_rule_lines(std::span<const proto::Rule> rules, const mesh::rules::Directory* people,
                       std::vector<RuleLine>& out);
void port_rule_lines(std::span<const proto::PortRule> rules, const mesh::rules::Directory* people,
                     std::vector<RuleLine>& out);
void subnet_rule_lines(std::span<const mesh::rules::SubnetRule> rules, const mesh::rules::Directory* people,
                       std::vector<RuleLine>& out);
void machine_rule_lines(std::span<const mesh::rules::MachineRule> rules, std::vector<RuleLine>& out);

// Access, port, subnet and machine rules of a document, in that order.
std::vector<RuleLine> rule_lines(const mesh::rules::Document& document, const mesh::rules::Directory* people);

}  // namespace quorvel::signed_rules
