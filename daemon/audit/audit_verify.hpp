#pragma once
// Checking the audit log after the fact: every line must be a record whose
// hash matches, signed with this machine's key, and chained to the record
// before it. The rotated file (audit.log.1) is read first when it is there,
// so the first record of audit.log is checked against the last of
// audit.log.1 and a rotation is no break in the chain.
//
// After a record that could not be read or whose signature fails, the next
// good record is taken without a chain test (it starts afresh); one changed
// line is therefore reported once, at its own line.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {

struct AuditProblem {
  std::filesystem::path file;
  std::size_t line = 0;  // from 1
  std::string message;
  bool operator==(const AuditProblem&) const = default;
};

struct AuditVerification {
  std::size_t lines = 0;
  std::vector<AuditProblem> problems;
};

// A 64-byte ed25519 signature by this machine's key, or a 5325-byte one that
// also carries a good ML-DSA-65 signature by this machine's own ML-DSA-65 key.
bool verify_audit_signature(const crypto::SecretKey& key, const proto::SignedRecord& record);

// Checks audit.log at `path` (and the rotated file before it); an error
// opening or reading a file is returned as it is.
Result<AuditVerification> verify_audit_log(const std::filesystem::path& path, const crypto::SecretKey& key);

}  // namespace quorvel::daemon
