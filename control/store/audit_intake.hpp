#pragma once
// Audit records that machines ship on their watch streams: each is checked
// against the machine's key and kept once; a record sent again must be the
// same as the copy stored first.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/audit.hpp"

namespace quorvel::store {

inline constexpr std::size_t max_shipped_record_bytes = 262144;

struct AuditIntake {
  std::uint64_t stored = 0;
  // Sequence numbers held already with other content.
  std::vector<std::uint64_t> differ;
  std::uint64_t same = 0;
  std::uint64_t bad_sig = 0;
  std::uint64_t oversized = 0;
};

// One transaction. `device` is the writer; its endpoint id is the key its
// records must be signed with.
StoreResult<AuditIntake> store_take_audit_records(LockedStore& store, std::string_view network,
                                                  const proto::EndpointId& device,
                                                  std::span<const proto::SignedRecord> records);

}  // namespace quorvel::store
