#pragma once
// Reading a received rules document and directory strictly: sizes, shape,
// every known part, then the fixed sequence of validation checks. The maker
// of a version reads its own bytes back with the same functions before it
// signs, so signer and receivers refuse the same versions.

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/document.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::size_t max_document_bytes = 3 * 1024 * 1024;
inline constexpr std::size_t max_directory_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t max_devices = 5000;
inline constexpr std::size_t max_removed = 20000;
inline constexpr std::size_t max_rules_of_a_kind = 2000;
inline constexpr std::size_t max_subnet_approvals = 500;
inline constexpr std::size_t max_exit_approvals = 100;
inline constexpr std::size_t max_device_tags = 32;
inline constexpr std::size_t max_authorities = 256;
inline constexpr std::size_t max_authority_cert_bytes = 4096;
inline constexpr std::size_t max_admin_devices = 256;
inline constexpr std::size_t max_person_name_bytes = 128;
inline constexpr std::uint16_t highest_host = 4093;
inline constexpr std::uint64_t admin_invite_days_ms = 604'800'000;

// The core as it came (its DNS settings joined with a default More) and the
// parts, not yet applied.
struct DecodedDocument {
  Document document;
  proto::dns::WireForm plain_dns;
  std::vector<Part> parts;
};

Result<DecodedDocument> decode_rules_document(std::span<const std::uint8_t> bytes);
Result<Document> read_rules_document(std::span<const std::uint8_t> bytes);
Result<void> validate_rules_document(const Document& document);

Result<Directory> read_directory(std::span<const std::uint8_t> bytes);
Result<void> directory_fits_rules(const Directory& directory, const Document& document);

// Whether the held document has a part of a kind that the new one lacks.
Result<bool> lacks_parts_of(std::span<const std::uint8_t> held, std::span<const std::uint8_t> fresh);

// One of the thirty /20 blocks inside 198.18.0.0/15 but its first and last,
// and a unique-local /48.
bool check_ranges(const proto::Ranges& ranges);

}  // namespace quorvel::mesh::rules
