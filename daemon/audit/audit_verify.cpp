/*
 * Replays the log's lines in order through one Checker, which gathers problems instead of stopping
 * at the first. Each line passes three gates: it reads as a record, its signature verifies, and it
 * follows the last good record. That last good record and the broken flag carry over from the
 * rotated file to the current one, so the files must be checked in that order.
 */
#include "daemon/audit/audit_verify.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "crypto/pq_key.hpp"
#include "daemon/audit/audit_line.hpp"
#include "daemon/audit/audit_log.hpp"
#include "mesh/rules/audit_record.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

bool file_there(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Checker {
  const crypto::SecretKey& key;
  AuditVerification report;
  // The last record whose signature passed, and whether the line before was
  // unreadable or badly signed.
  std::optional<proto::AuditRecord> reference;
  bool broken = false;

  void problem(const fs::path& file, std::size_t line, std::string message) {
    report.problems.push_back({file, line, std::move(message)});
  }

  // `older_rotations`: the file is audit.log.1, whose first record may follow
  // records of a file that a second rotation replaced.
  void check_file(const fs::path& file, const std::vector<ReadAuditLine>& lines, bool older_rotations) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t number = i + 1;
      ++report.lines;
      if (!lines[i].record) {
        problem(file, number, lines[i].record.error());
        broken = true;
        continue;
      }
      const proto::SignedRecord& signed_record = *lines[i].record;
      const proto::AuditRecord& r = signed_record.record;
      if (!verify_audit_signature(key, signed_record)) {
        problem(file, number,
                signed_record.sig.empty() ? "the record is not signed"
                                          : "the signature does not verify (not written with this machine's key)");
        broken = true;
        continue;
      }
      if (!broken) {
        if (!reference) {
          const bool first = r.seq == 1 && std::all_of(r.prev.begin(), r.prev.end(), [](auto b) { return b == 0; });
          if (!first && !(older_rotations && number == 1))
            problem(file, number, "the log does not start at its first record");
        } else if (r.log != reference->log) {
          problem(file, number, "a new log starts here (the previous one ended)");
        } else if (r.seq == reference->seq + 1) {
          // The hash is computed from the previous record as it was read, not taken from its line.
          if (r.prev != mesh::rules::audit_record_hash(*reference))
            problem(file, number, "does not chain to the previous record (it was changed or removed)");
        } else {
          // Also reached when seq goes back: 5 after 6 reports 7..4. The test for 0 keeps the
          // subtraction from wrapping.
          problem(file, number,
                  fmt::format("records {}..{} are missing", reference->seq + 1, r.seq == 0 ? 0 : r.seq - 1));
        }
      }
      // A record that failed the chain test still becomes the reference, so one gap is reported
      // once and the next record is compared with its neighbour.
      reference = r;
      broken = false;
    }
  }
};

}  // namespace

bool verify_audit_signature(const crypto::SecretKey& key, const proto::SignedRecord& record) {
  const auto writer = key.public_key();
  if (!mesh::rules::audit_signature_verifies(record.record, record.sig, writer)) return false;
  // A signature of the other size holds no ML-DSA key, so the ed25519 check is enough.
  if (record.sig.size() != mesh::rules::audit_pq_sig_bytes) return true;
  const auto carried = mesh::rules::audit_pq_public_key(record.sig);
  const auto own = crypto::device_pq_key(key)->public_key();
  // The check above is given just the ed25519 key; comparing the ML-DSA key in the signature with
  // the one derived from `key` ties that half to this machine too.
  return std::equal(carried.begin(), carried.end(), own.begin(), own.end());
}

Result<AuditVerification> verify_audit_log(const fs::path& path, const crypto::SecretKey& key) {
  Checker checker{key, {}, std::nullopt, false};
  const fs::path rotated = rotated_audit_log(path);
  if (file_there(rotated)) checker.check_file(rotated, QV_TRY(read_audit_records(rotated)), true);
  checker.check_file(path, QV_TRY(read_audit_records(path)), false);
  return std::move(checker.report);
}

}  // namespace quorvel::daemon
