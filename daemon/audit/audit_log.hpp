#pragma once
// The machine's audit log: every decision and action of the daemon on behalf
// of another device, one signed record a line of `<state>/audit.log`
// (daemon/audit/audit_line.hpp), each record chained to the one before by
// its hash. `run` opens the log once and shares the handle with every
// handler; a handler that audits calls append_audit_record and goes on, since
// the log's own failures are only logged.
//
//   log id     random below 2^63, made when opening finds no readable record;
//              it goes on across restarts and rotations
//   seq        1 for a log's first record, then +1
//   sig        ed25519 (64 bytes); with post-quantum signatures on, at most
//              one record a minute also carries ML-DSA-65 (5325 bytes)
//   rotation   before a write at 16 MiB or more: audit.log -> audit.log.1
//              (one older file only); the chain runs on across the two
//
// Each line is written and synced before append_audit_record returns, so an
// audited action is on the disk when its handler goes on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/watch.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/audit/audit_line.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view audit_log_file_name = "audit.log";
inline constexpr std::uint64_t audit_rotate_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t audit_recent_records = 4096;
inline constexpr std::size_t audit_recent_bytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t audit_checkpoint_every_ms = 60'000;
inline constexpr std::size_t audit_text_limit = 4096;
static_assert(audit_read_limit >= 2 * audit_rotate_bytes, "a log is read whole up to its rotation");

// `audit.log` with ".1" appended.
std::filesystem::path rotated_audit_log(const std::filesystem::path& log_path);

// The newest records, oldest first, with their line lengths (without the
// line feed): at most 4096 records and 4 MiB of lines, but always the newest.
struct RecentAuditRecords {
  std::deque<std::pair<proto::SignedRecord, std::size_t>> records;
  std::size_t bytes = 0;
};
void push_recent(RecentAuditRecords& recent, proto::SignedRecord record, std::size_t line_bytes);

struct AuditLogOptions {
  Clock* clock = &real_clock();
  std::uint64_t rotate_bytes = audit_rotate_bytes;
  // Off only where a test writes thousands of records.
  bool sync_each_record = true;
};

class AuditLog {
 public:
  struct State {
    int fd = -1;  // -1 after a failed reopening
    std::uint64_t file_bytes = 0;
    std::filesystem::path path;
    std::uint64_t log = 0;
    std::optional<proto::AuditRecord> last;
    RecentAuditRecords recent;
    std::optional<std::uint64_t> checkpoint_ms;
  };

  AuditLog(crypto::SecretKey key, State state, AuditLogOptions options);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // The seq of the newest record (0 for none); changes with every append.
  Watch<std::uint64_t>& latest() { return latest_; }
  // Set by the control session from what the control server reports.
  void set_post_quantum(bool on) { post_quantum_.store(on); }
  bool post_quantum() const { return post_quantum_.load(); }

  // Runs `f(const State&)` under the log's lock (shipping copies from it).
  template <class F>
  auto with_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(std::as_const(state_));
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  friend void append_audit_record(AuditLog& audit, std::optional<proto::EndpointId> peer, proto::AuditEvent event);
  void rotate();
  void write_line(std::string_view line);

  const crypto::SecretKey key_;
  const AuditLogOptions options_;
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  State state_;
  Watch<std::uint64_t> latest_;
  std::atomic<bool> post_quantum_{false};
};

// Opens the log at `path` (audit.log in the state directory) and rebuilds its
// state from the file; lines that do not read are counted and warned about
// once ("run `quorveld audit --verify`"). Fails only when the file cannot be
// read or opened for appending.
Result<std::shared_ptr<AuditLog>> check_audit_log(const std::filesystem::path& path, const crypto::SecretKey& key,
                                                  AuditLogOptions options = {});

// Builds, signs, writes and publishes one record. Never fails towards the
// caller: a record that could not be written still becomes the newest (and
// can be shipped); verification then reports the gap in the file.
void append_audit_record(AuditLog& audit, std::optional<proto::EndpointId> peer, proto::AuditEvent event);

// A text of at most `limit` bytes: longer ones keep their first bytes (on a
// character boundary) and end with " [cut; {bytes} bytes, blake3 {hash}]".
std::string cut_audit_text(std::string text, std::size_t limit);

// The event as it is recorded: texts as valid UTF-8, the long ones cut, and
// an argument list within its budget.
proto::AuditEvent bounded_audit_event(proto::AuditEvent event);

}  // namespace quorvel::daemon
