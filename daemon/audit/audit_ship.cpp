/*
 * Picks the next batch of signed records behind a cursor. The choice between the records in memory
 * and the two files is made under the log's lock, and both sources go through the same selection,
 * so order and limits agree. The caller carries the cursor from call to call; nothing is
 * remembered here.
 */
#include "daemon/audit/audit_ship.hpp"

#include <sys/stat.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "daemon/audit/audit_line.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorveld::audit");
  return logger;
}

// Candidates in order, each a (record, line length) pair: past `after`, too
// long ones skipped, at most `max_records` and, beyond the first record,
// `max_bytes` of lines.
template <class Pairs>
std::vector<proto::SignedRecord> select_records(const Pairs& candidates, std::uint64_t after,
                                                std::size_t max_records, std::size_t max_bytes) {
  std::vector<proto::SignedRecord> batch;
  std::size_t bytes = 0;
  for (const auto& [record, size] : candidates) {
    if (record.record.seq <= after) continue;
    if (size > audit_ship_line_limit) {
      // With 151 too long and the cursor at 150, the batch starts at 152; the cursor passes 151
      // once 152 is shipped.
      log().warn("audit record is too large to ship; it stays in the local log seq={} size={}", record.record.seq,
                 size);
      continue;
    }
    // Stops at the first record that does not fit: taking a smaller later one would move the
    // cursor past this one, and it would never be sent.
    if (batch.size() >= max_records || (!batch.empty() && bytes + size > max_bytes)) break;
    batch.push_back(record);
    bytes += size;
  }
  return batch;
}

// The readable records of one file; `what` names it in the warning.
void read_file_records(const fs::path& path, std::string_view what,
                       std::vector<std::pair<proto::SignedRecord, std::size_t>>& out) {
  auto bytes = read_state_file(path, audit_read_limit);
  if (!bytes) {
    log().warn("reading {}: {}", what, bytes.error().text());
    return;
  }
  for (auto& line : read_audit_lines(*bytes))
    if (line.record) out.emplace_back(std::move(*line.record), line.bytes);
}

}  // namespace

// Wanting 101 gives 100; 0 stays 0, since the unsigned subtraction would wrap.
AuditCursor audit_cursor_from(const proto::watch_event::AuditPosition& position) {
  return {position.log, position.seq == 0 ? 0 : position.seq - 1};
}

AuditCursor audit_cursor_after(std::span<const proto::SignedRecord> batch) {
  return {batch.back().record.log, batch.back().record.seq};
}

std::vector<proto::SignedRecord> ship_audit_records(const AuditLog& audit, AuditCursor cursor,
                                                    std::size_t max_records, std::size_t max_bytes) {
  std::uint64_t after = 0;
  bool from_files = false;
  auto batch = audit.with_state([&](const AuditLog::State& state) {
    after = cursor.log == state.log ? cursor.seq : 0;
    // If memory starts at 905, a cursor at 904 is served from it, but one at 903 needs record 904
    // from the files.
    from_files = !state.recent.records.empty() && state.recent.records.front().first.record.seq > after + 1;
    if (from_files) return std::vector<proto::SignedRecord>();
    return select_records(state.recent.records, after, max_records, max_bytes);
  });
  if (!from_files) return batch;

  // The files are read without the lock, so appends go on meanwhile.
  std::vector<std::pair<proto::SignedRecord, std::size_t>> candidates;
  const fs::path rotated = rotated_audit_log(audit.path());
  struct stat st {};
  // The rotated file goes first to keep seqs rising; the test keeps its absence, normal before the
  // first rotation, from being warned about.
  if (::stat(rotated.c_str(), &st) == 0) read_file_records(rotated, "the rotated audit log", candidates);
  read_file_records(audit.path(), "the audit log", candidates);
  batch = select_records(candidates, after, max_records, max_bytes);
  if (!batch.empty()) return batch;
  return audit.with_state([&](const AuditLog::State& state) {
    return select_records(state.recent.records, after, max_records, max_bytes);
  });
}

}  // namespace quorvel::daemon
