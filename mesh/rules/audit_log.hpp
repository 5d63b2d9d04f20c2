#pragma once
// Reading a network's audit trail from the control plane on an admin's
// desktop: the list of entries the activity page shows, and the whole-log
// check, which downloads every entry, checks each record here (signature,
// chain, post-quantum checkpoints) and at the end makes sure that what the
// previous check saw is still there, unless a removal note of the control
// plane explains why it is gone.
//
// The control plane is reached through an `AuditFetch`: one QueryAudit
// request, one page of entries back. The 20-second connect limit and the
// connection itself are the caller's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/verifying_key.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "proto/control_request.hpp"

namespace quorvel::mesh::rules {

using proto::AuditEntry;
using proto::AuditPage;
using AuditQuery = proto::control_request::QueryAudit;
using AuditFetch = std::function<Task<Result<AuditPage>>(AuditQuery)>;

// Absent for the control plane. std::optional orders an absent value first,
// then ids by their bytes: the source order everywhere below.
using AuditSource = std::optional<proto::Bytes32>;

inline constexpr std::uint32_t audit_page_entries = 1000;
inline constexpr std::uint64_t checkpoint_gap_ms = 59'999;
inline constexpr std::uint64_t removal_note_delay_ms = 2'592'000'000;
inline constexpr std::size_t audit_check_batch = 16;
inline constexpr std::uint32_t activity_probe_entries = 50;
inline constexpr std::uint64_t activity_rows = 200;

// The writers' keys met while checking records on one thread, each key
// checked once for all of its writer's records: the answers are those of
// audit_signature_verifies with the key itself.
class WriterKeys {
 public:
  // Absent when strict verification refuses the key.
  const crypto::VerifyingKey* find(const proto::Bytes32& writer);
  bool verifies(const AuditRecord& record, std::span<const std::uint8_t> sig, const proto::Bytes32& writer);

 private:
  std::map<proto::Bytes32, std::optional<crypto::VerifyingKey>> keys_;
};

struct CheckTip {
  std::string name;
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;
  crypto::Hash hash{};
  bool operator==(const CheckTip&) const = default;
};

struct LogProblem {
  std::string source;
  std::string message;
  // 0 when the finding concerns no fetched entry.
  std::uint64_t id = 0;
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;
  bool operator==(const LogProblem&) const = default;
};

// What a check knows of one source's chain.
struct SourceChain {
  std::string name;
  std::optional<AuditRecord> last;
  std::uint64_t count = 0;
  // Records covered by a later post-quantum-signed record of the same log,
  // records not yet covered, and records whose run a problem broke.
  std::uint64_t covered = 0;
  std::uint64_t pending = 0;
  std::uint64_t broken = 0;
  // log and time_ms of the last post-quantum-signed record.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint;
  std::optional<crypto::Hash> pq_key;
  // After a record whose signature failed, the next one starts afresh.
  bool resume = false;
};

// A problem at the first record met from a source: a removal note may
// explain it, so it waits for the end of the check.
struct FirstProblem {
  LogProblem problem;
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  crypto::Hash prev{};
};

struct LogCheck {
  std::vector<LogProblem> problems;
  // The last removal note of the control plane, with its record's time_ms.
  std::optional<std::pair<RemovalNote, std::uint64_t>> note;
  proto::Bytes32 control_id{};
  std::uint64_t checked = 0;
  std::map<AuditSource, SourceChain> chains;
  std::map<AuditSource, CheckTip> tips;
  std::map<AuditSource, FirstProblem> first_problems;
  std::uint64_t now_ms = 0;
  // The post-quantum key id the rules record for each device.
  std::map<proto::Bytes32, crypto::Hash> pq_keys;
  WriterKeys keys;
};

struct LogCheckResult {
  std::vector<std::pair<std::string, std::uint64_t>> sources;
  std::vector<LogProblem> problems;
  std::uint64_t checked = 0;
  std::map<AuditSource, CheckTip> tips;
  std::uint64_t covered = 0;
  std::uint64_t uncovered = 0;
};

// The post-quantum key ids of the devices, from the newest verified rules.
std::map<proto::Bytes32, crypto::Hash> pq_keys_of(const CheckedRules* rules);

void check_audit_entry(LogCheck& check, const AuditEntry& entry);
// The same with the entry's audit_signature_verifies answer already known.
void check_audit_entry(LogCheck& check, const AuditEntry& entry, bool signature_verifies);
LogCheckResult finish_log_check(const LogCheck& check);

// Written by the check, read by the window.
struct AuditCheckProgress {
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> last_id{0};
  std::function<void()> repaint;
};

Task<Result<LogCheckResult>> check_network_audit_log(AuditFetch fetch, std::map<AuditSource, CheckTip> tips,
                                                     proto::Bytes32 control_id,
                                                     std::map<proto::Bytes32, crypto::Hash> pq_keys,
                                                     std::shared_ptr<AuditCheckProgress> progress);

// All entries above `after` (and below `below`, when given), asked oldest
// first page by page, returned newest first.
Task<Result<std::vector<AuditEntry>>> page_audit_log(AuditFetch fetch, AuditQuery query, std::uint64_t after,
                                                     std::optional<std::uint64_t> below);
// The same entries, oldest first, handed to `take` a page at a time as each
// answer comes, so that the caller can work on one while the next is asked.
Task<Result<void>> page_audit_log_each(AuditFetch fetch, AuditQuery query, std::uint64_t after,
                                       std::optional<std::uint64_t> below,
                                       std::function<void(std::vector<AuditEntry>)> take);
// At least `want` entries below `before` (fewer when the trail begins
// sooner), newest first, fetched in windows going back.
Task<Result<std::vector<AuditEntry>>> page_audit_log_older(AuditFetch fetch, AuditQuery query, std::uint64_t before,
                                                           std::uint64_t want);

// The entries the activity page shows under its filters, newest first: all
// that came since the newest it finds, then older ones up to 200 in all.
Task<Result<std::vector<AuditEntry>>> load_activity(AuditFetch fetch, AuditQuery query);

}  // namespace quorvel::mesh::rules
