#pragma once
// Who was kept out and who was put out. A refused peer goes through the
// rejected-peer window (rejections.hpp): one by one it is logged "rejected
// untrusted peer" and audited `Rejected`, and the rest of a window is summed
// up in one `RejectedMore`. The revocation watcher, one per run, follows the
// trust state and stops the shells of peers that lost the shell permission
// or every permission, with "access revoked" and a `Revoked` record each.

#include <map>

#include "daemon/run/agent.hpp"

namespace quorvel::daemon {

// Never fails; the summary task it may start runs in the agent's tasks.
void reject_untrusted_peer(const Agent& agent, const proto::EndpointId& peer);

// Waits until the window's end, then takes its counts and audits them.
Task<void> report_rejected_more(Duration left, std::shared_ptr<Rejections> rejections,
                                std::shared_ptr<AuditLog> audit, Clock& clock);

// One round of the watcher: the peers of `before` and the peers with shells
// checked against the trust state now; returns the new table to compare with.
PermissionTable revoke_lost_access(Trust& trust, Sessions& sessions, AuditLog& audit, const PermissionTable& before);

// Starts the watcher in the agent's tasks the first time it is called: at a
// serving round's start, and by the first connection of an agent that no
// round started.
void start_revocation_watch(const Agent& agent);

}  // namespace quorvel::daemon
