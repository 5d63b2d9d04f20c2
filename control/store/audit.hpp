#pragma once
// The networks' audit trail as the store keeps it: records shipped by
// devices and the control plane's own records, one chain per source and log.
// The control plane writes log 1 of its own source in every network; its
// records carry the event Control with the action in words, chained by the
// BLAKE3 hash of the previous record and signed with the server's key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/store/store.hpp"
#include "crypto/ed25519.hpp"
#include "proto/audit.hpp"

namespace quorvel::store {

inline constexpr std::uint64_t control_audit_log = 1;
inline constexpr std::uint32_t default_audit_page = 100;
inline constexpr std::uint32_t max_audit_page = 1000;

// Appends one control record in one transaction. `acting` is the device on
// whose request the control plane acted (the record's peer); `key` signs
// (no signature without one).
StoreResult<proto::AuditEntry> store_record_control_audit(LockedStore& store, std::string_view network,
                                                          const std::optional<proto::EndpointId>& acting,
                                                          std::string_view text, std::uint64_t now_ms,
                                                          const crypto::SecretKey* key);

// The note a one-shot command leaves for what it changed.
StoreResult<void> record_control_note(LockedStore& store, std::string_view network, std::string_view text,
                                      std::uint64_t now_ms, const crypto::SecretKey& key);

struct AuditQuery {
  // "control" selects the control plane's own records.
  std::optional<std::string> source;
  std::optional<std::string> peer;
  std::optional<std::string> person;
  std::optional<std::uint64_t> since_ms;
  std::optional<std::uint64_t> after;
  bool oldest_first = false;
  // 0 means 100; more than 1000 means 1000.
  std::uint32_t count = 0;
};
StoreResult<std::vector<proto::AuditEntry>> store_query_audit(LockedStore& store, std::string_view network,
                                                              const AuditQuery& query);

// (log, seq + 1) of the newest record stored from the device; (0, 1) when none.
StoreResult<std::pair<std::uint64_t, std::uint64_t>> store_audit_position(LockedStore& store,
                                                                          std::string_view network,
                                                                          const proto::EndpointId& device);

}  // namespace quorvel::store
