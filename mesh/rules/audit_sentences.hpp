#pragma once
// One line of plain words for an audit event, as the daemon's `audit`
// command and the activity export show it:
//
//   Rejected     "connection rejected: device not allowed here"
//   Exec         "exec ls -l (in /tmp) -> exit 0"
//   ShellStart   "shell started: /bin/bash [3f2a9c1e] -> ok"
//   PortOpen     "port 22 opened -> refused: no rule allows it"
//
// Counts keep their "(s)" whatever the number; sessions show their first 8
// bytes; an outcome reads "ok", its own text, "refused: {why}" or "failed: {why}".

#include <string>

#include "proto/audit.hpp"

namespace quorvel::mesh::rules {

std::string outcome_text(const proto::Outcome& outcome);
std::string describe_audit_event(const proto::AuditEvent& event);

}  // namespace quorvel::mesh::rules
