#pragma once
// Reading a network's audit trail a page at a time, and putting pages
// together into gap-free runs of entries, newest first.
//
// Both walkers ask by id, oldest first (the order flag set), at most 1,000
// rows a page and never more than the ids left in their window; a server
// whose `next` does not move forward stops the walk instead of looping.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "proto/audit.hpp"
#include "proto/control_request.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::mesh {

inline constexpr std::uint32_t max_audit_page_rows = 1000;
inline constexpr std::uint64_t first_audit_window = 100;

// One question for one page: the filter as it is to be sent.
using AuditFetch = std::function<Task<Result<proto::AuditPage>>(proto::control_request::QueryAudit filter)>;

// Asks the control server with QueryAudit on the control protocol (clock
// and endpoint must outlive the fetch); any
// answer but a page fails with "unexpected response: {}".
AuditFetch control_audit_fetch(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket, Duration limit);

// Every entry with an id above `after` that `base` admits, newest first.
Task<Result<std::vector<proto::AuditEntry>>> page_audit_log(AuditFetch fetch,
                                                            proto::control_request::QueryAudit base,
                                                            std::uint64_t after);

// At least `wanted` entries with ids below `before` (fewer only when the
// log holds fewer), newest first; the last batch is never cut.
Task<Result<std::vector<proto::AuditEntry>>> newest_audit_entries(AuditFetch fetch,
                                                                  proto::control_request::QueryAudit base,
                                                                  std::uint64_t before, std::uint64_t wanted);

}  // namespace quorvel::mesh
