#pragma once
// Audit records: their body encoding, their hash (which chains a record to
// the one before it in its log), the message both of a record's signatures
// cover, and the removal note with which the control plane records that it
// removed old records.
//
//   signed message   "quorvel audit record v1\0" (24) + audit_record_hash (32)
//   sig              ed25519 (64)
//                  | ed25519 (64) + ML-DSA-65 signature (3309) + its public key (1952)
//
//   removal note     removed {count} activity record(s) stored before {date} UTC:
//                    activity is kept for {days} days [removed before {before_ms}; item; ...]
//   item             control|<endpoint id hex> {log} {seq} {hash hex}

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/verifying_key.hpp"
#include "proto/audit.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::rules {

using proto::AuditEvent;
using proto::AuditRecord;
using proto::SignedRecord;

inline constexpr std::size_t audit_ed_sig_bytes = 64;
inline constexpr std::size_t audit_pq_sig_bytes = 5325;
inline constexpr std::size_t audit_signed_message_bytes = 56;

std::vector<std::uint8_t> encode_audit_record(const AuditRecord& record);
void encode_audit_event(const AuditEvent& event, std::vector<std::uint8_t>& out);
crypto::Hash audit_record_hash(const AuditRecord& record);

std::array<std::uint8_t, audit_signed_message_bytes> audit_signed_message(const AuditRecord& record);

// 64 bytes, or 5325 with the post-quantum part made by the key's ML-DSA-65
// pair (device_pq_key).
std::vector<std::uint8_t> sign_audit_record(const AuditRecord& record, const crypto::SecretKey& key, bool post_quantum);

// Whether `sig` has one of the two lengths and every signature in it
// verifies over the record's signed message; the ed25519 one with `writer`.
bool audit_signature_verifies(const AuditRecord& record, std::span<const std::uint8_t> sig,
                              std::span<const std::uint8_t> writer);
// The same with the writer's key checked once, for the records of one writer.
bool audit_signature_verifies(const AuditRecord& record, std::span<const std::uint8_t> sig,
                              const crypto::VerifyingKey& writer);

// The ML-DSA-65 public key inside a 5325-byte signature; empty otherwise.
std::span<const std::uint8_t> audit_pq_public_key(std::span<const std::uint8_t> sig);

// The last record that a removal took away from one log.
struct LastRemoved {
  // Absent for the control plane's own log.
  std::optional<proto::Bytes32> source;
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  crypto::Hash hash{};
  bool operator==(const LastRemoved&) const = default;
};

struct RemovalNote {
  std::string summary;
  // Records stored before this were removed.
  std::uint64_t before_ms = 0;
  std::vector<LastRemoved> removed;
  bool operator==(const RemovalNote&) const = default;
};

// "YYYY-MM-DD hh:mm:ss" in UTC; the milliseconds are dropped.
std::string utc_date_time(std::uint64_t unix_ms);

// The `Control` action text of a removal.
std::string removal_note_text(std::uint64_t count, std::uint64_t before_ms, std::uint32_t days,
                              std::span<const LastRemoved> removed);

// The note in a `Control` action, when the text is exactly one as the
// control plane writes it; anything else is an ordinary action.
std::optional<RemovalNote> removed_before_marker(std::string_view action);

}  // namespace quorvel::mesh::rules
