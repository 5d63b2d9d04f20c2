#pragma once
// Shipping audit records to the control server, the audit log's side. The
// control session keeps a cursor (log, seq): the records of that log up to
// that seq are at the control server. When the server reports on the watch
// stream from where it wants this machine's records (AuditPosition: log and
// the seq it wants next), the cursor becomes (log, seq - 1); after each batch
// sent it moves to the batch's last record. A batch comes from the records
// kept in memory when they reach back far enough, else from the files.
//
//   AuditCursor cursor = audit_cursor_from(position);
//   auto batch = ship_audit_records(*audit, cursor, audit_batch_records, audit_batch_bytes);
//   if (!batch.empty()) { send StreamReport AuditRecords(batch); cursor = audit_cursor_after(batch); }
//   co_await latest_reader.changed();   // AuditLog::latest(): a record was appended
//
// Records are shipped exactly as signed. A record whose line is longer than
// 256 KiB is never shipped; it stays in the local log.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/audit/audit_log.hpp"
#include "proto/audit.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t audit_batch_records = 256;
inline constexpr std::size_t audit_batch_bytes = 1024 * 1024;
inline constexpr std::size_t audit_ship_line_limit = 256 * 1024;

struct AuditCursor {
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  bool operator==(const AuditCursor&) const = default;
};

AuditCursor audit_cursor_from(const proto::watch_event::AuditPosition& position);
// The cursor after a non-empty batch: its last record.
AuditCursor audit_cursor_after(std::span<const proto::SignedRecord> batch);

// The next batch after the cursor, possibly empty. Never fails: files that
// cannot be read are warned about and what could be reached is used.
std::vector<proto::SignedRecord> ship_audit_records(const AuditLog& audit, AuditCursor cursor,
                                                    std::size_t max_records, std::size_t max_bytes);

}  // namespace quorvel::daemon
