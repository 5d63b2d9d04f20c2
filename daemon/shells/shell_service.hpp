#pragma once
// The "shell" and "shell resume" requests on their own stream:
//
//   peer -> agent   Shell {cols, rows, argv?, term?} | ShellResume {session, offset, cols, rows}
//   agent -> peer   ShellStarted {program, session_id, detach_grace_secs}
//                   | ShellAttached {program, resumed_from, lost_bytes} | Error
//   then            agent -> peer ShellOutput frames (Data of at most 64 KiB, Exit last)
//                   peer -> agent ShellInput frames (Data, Resize, Close)
//
// A stream that ends without Close leaves the shell detached, to be taken up
// again within the grace; Close stops it ("closed"); the shell's own end is
// delivered after its last output ("exited"). A shell stopped because the
// peer lost the shell permission ends its stream reset with 403 instead.

#include "daemon/run/request_services.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t max_shell_data_bytes = 65'536;
inline constexpr std::uint64_t shell_refused_code = 403;

Task<Result<void>> serve_shell(ServedRequest& served, proto::AgentRequest request);
Task<Result<void>> serve_shell_resume(ServedRequest& served, proto::AgentRequest request);

// Stops the shells left detached longer than the grace, every quarter of
// the grace (at least 100 ms, at most 10 s); ends when the table is gone.
Task<void> reap_detached_shells(std::weak_ptr<Sessions> sessions, std::shared_ptr<AuditLog> audit);

}  // namespace quorvel::daemon
