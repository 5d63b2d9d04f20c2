#pragma once
// Texts that other people chose (device names, addresses, tags, what a
// device runs on, error texts from the website) are shown to an admin only in
// a plain form: visible characters, one space between words, a bounded
// length. Names and addresses that could be taken for others are pointed out
// in extra lines. Lengths count characters (Unicode scalar values).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::web {

// The limits callers pass.
inline constexpr std::size_t plain_name_chars = 64;
inline constexpr std::size_t plain_error_chars = 200;

// Separators become one space between words and vanish at either end;
// invisible characters vanish without splitting a word; past `max`
// characters, the first max - 3 and "...". Bytes that are not UTF-8 show as
// U+FFFD.
std::string plain_text(std::string_view text, std::size_t max);

// A capital first letter when the first word is plain lower-case a to z (so
// names and addresses at the start stay as they are), and a final "." unless
// the text ends in ".", "!" or "?".
std::string wish_sentence(std::string_view text);

// Two names look alike when these are equal: lower case, "rn" as "m", "_" as
// "-", and 0, 1, 5, i, | as o, l, s, l, l.
std::string name_skeleton(std::string_view text);

struct PersonEntry {
  std::string email;
  std::string name;  // may be empty
  proto::Role role = proto::Role::Member;
};

struct DeviceEntry {
  proto::EndpointId id{};
  std::string name;
  bool person_device = false;  // a device of a person, not a machine
  std::optional<std::string> person;  // the person's label
  std::vector<std::string> tags;
};

// "Name (address)", or the address alone.
std::string person_label(const PersonEntry& person);

struct DeviceLabel {
  std::string label;  // "the machine nas", "Alice (alice@example.com)'s device laptop"
  std::vector<std::string> notes;
};
DeviceLabel device_label(const DeviceEntry& device, std::span<const DeviceEntry> devices);

// The name and code of the device, non-ASCII letters, and every other device
// whose name looks alike.
std::vector<std::string> device_name_notes(std::span<const DeviceEntry> devices, std::string_view name,
                                           const proto::EndpointId& id);

// Every other person whose whole address, or the part before the @, looks
// like this one.
std::vector<std::string> person_address_notes(std::span<const PersonEntry> people, std::string_view email);

// The check code a device shows: "ABCD-EFGH-JKLM-NPQR" from its id.
std::string device_code(const proto::EndpointId& id);

}  // namespace quorvel::web
