#pragma once
// `quorveld audit`: the newest records of the audit log, one line each, or
// with --verify the check of every record and of the chain between them
// (audit.log.1 first, so the chain runs across a rotation). Creates nothing.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {

// "     7  2023-11-14 22:13:20Z  3f2a9c1e0b44  port 22 opened -> ok"
std::string audit_record_line(const proto::AuditRecord& record);

Result<void> print_audit_log(const std::filesystem::path& state_dir, std::size_t tail, bool verify);

}  // namespace quorvel::daemon
