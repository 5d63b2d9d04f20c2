#pragma once
// The sixteen kinds of agent request: their names (for logs and the crash
// record), the permissions each needs, the words that name a request in a
// `Denied` record, and how an answer reads as the outcome of its audit
// record.
//
//   kind            permission                      kind            permission
//   info            none                            keep awake      none to ask, exec to set
//   exec            exec                            run             exec
//   shell           shell                           screen          screen
//   shell resume    shell                           change          write
//   stat, list      read                            logs            read
//   download        read                            clear logs      write
//   upload          write                           as an account   that of the request it wraps
//   administrator   read or write by its file request, then shell

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/agent.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {

std::string_view request_kind_name(const proto::AgentRequest& request);

// The first needed permission of the kind, and shell for an administrator
// request; either may be absent.
using NeededPermissions = std::pair<std::optional<proto::Permission>, std::optional<proto::Permission>>;
NeededPermissions needed_permissions(const proto::AgentRequest& request);

// Whether a keep-awake request sets the hold (on or off) rather than asking.
std::optional<bool> keep_awake_value(const proto::agent_request::KeepAwake& request);

// "quorvel", "new-folder" | "move" | "delete" | "save", then the paths.
std::vector<std::string> describe_file_change(const proto::FileChange& change);

// One short line that names a request and its main argument.
std::string describe_request(const proto::AgentRequest& request);

// The outcome an answer stands for in its audit record.
proto::Outcome outcome_of_answer(const proto::AgentAnswer& answer);

// The audit event a request leaves, with the outcome of its answer; none
// for a kind that writes no record of its own.
std::optional<proto::AuditEvent> request_audit_event(const proto::AgentRequest& request, proto::Outcome outcome);

}  // namespace quorvel::daemon
