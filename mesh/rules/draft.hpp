#pragma once
// A draft: the editable copy of the newest verified rules document and its
// directory of people, with the facts the next version needs. An admin's
// change is begin_draft, one edit, record_pq_keys and make_next_version; a
// draft that any step refuses, or that lost the race to another admin, is
// dropped and the sequence starts again on fresher rules.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

struct Draft {
  Document document;
  Directory directory;
  // The next version's number.
  std::uint64_t number = 0;
  // Every age and expiry of the edit counts from here.
  std::uint64_t time_ms = 0;
  // The device whose key will sign.
  Bytes32 by{};
  std::optional<Bytes32> header_recovery;
  std::optional<Bytes32> pq_recovery;
};

// Longest base that a joining device's name keeps before "-2", "-3" ...
inline constexpr std::size_t max_name_base_bytes = 56;

Result<Draft> begin_draft(const CheckedRules& state, const Bytes32& by, std::uint64_t time_ms);

// Index of the member with that name (trimmed; exact, or equal in lower case).
Result<std::size_t> find_device(std::span<const Member> devices, std::string_view name);
// Number of the person with that address (trimmed, lower case).
Result<std::uint32_t> find_person(std::span<const Entry> entries, std::string_view email);
// The control protocol's record of a person of the draft.
Result<proto::User> person_entry(const Draft& draft, std::uint32_t number);
// The row of a directory entry: its role from the document's people and the
// number of devices it owns (saturating). None when the entry's number is not
// among the document's people, whatever devices name it.
std::optional<proto::User> user_from_entry(const Entry& entry, const Document& document);
// user_from_entry of each entry that has a row, in order.
std::vector<proto::User> users_from_directory(std::span<const Entry> entries, const Document& document);

proto::Device device_from_rules(const Document& document, const Member& member, std::uint64_t time_ms);
// The same with the owner shown as an e-mail address.
proto::Device draft_device_record(const Draft& draft, const Member& member);

std::string unique_device_name(const Draft& draft, std::string_view wanted);
// The highest host number nobody holds, from 4093 down.
std::optional<std::uint16_t> free_host(std::span<const Member> members);
// The document's next number; it stays at the largest u32 once there.
std::uint32_t take_number(Document& document);

}  // namespace quorvel::mesh::rules
