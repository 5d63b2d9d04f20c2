/*
 * Collects audit entries by walking id ranges page by page through a caller-supplied fetch. The
 * inner walk goes forward from a cursor and returns entries oldest first, and both public
 * functions turn that order round. One reads everything above an id in a single walk; the other
 * steps backwards in windows until it has enough. A failed page fails the whole call, and the
 * entries gathered so far are dropped.
 */
#include "mesh/control/audit_paging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "mesh/control/sign_in_client.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {

namespace {

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// The entries with ids in (cursor, before), oldest first.
Task<Result<std::vector<proto::AuditEntry>>> walk(const AuditFetch& fetch,
                                                  const proto::control_request::QueryAudit& base,
                                                  std::uint64_t cursor, std::uint64_t before) {
  std::vector<proto::AuditEntry> collected;
  // Both ends are exclusive: cursor 4 and before 8 leave ids 5, 6 and 7, so the limit below is 3.
  // The difference stops at 0 because the cursor may move past `before`.
  while ((cursor < before ? before - cursor : 0) > 1) {
    proto::control_request::QueryAudit filter = base;
    filter.after_id = cursor;
    filter.oldest_first = true;
    filter.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(before - cursor - 1, max_audit_page_rows));
    auto page = co_await fetch(std::move(filter));
    if (!page) co_return fail(std::move(page).error());
    for (auto& entry : page->entries) {
      // The request carries no upper id, so a page can reach beyond the window when `base` skips
      // some ids inside it.
      if (entry.id < before) collected.push_back(std::move(entry));
    }
    if (!page->next) break;
    // A cursor that stays or goes back would request the same rows forever.
    if (*page->next <= cursor)
      co_return fail(fmt::format("the control plane did not continue the audit log after entry {}", cursor));
    cursor = *page->next;
  }
  co_return collected;
}

}  // namespace

AuditFetch control_audit_fetch(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket, Duration limit) {
  // The captures live in the function object and not in the coroutine's frame, so the fetch must
  // outlive each task it returned.
  return [&clock, &endpoint, ticket = std::move(ticket), limit](
             proto::control_request::QueryAudit filter) -> Task<Result<proto::AuditPage>> {
    proto::ControlRequest request;
    request.request = std::move(filter);
    auto answer = co_await control_request(clock, endpoint, ticket, std::move(request), limit);
    if (!answer) co_return fail(std::move(answer).error());
    if (auto* audit = std::get_if<proto::control_answer::Audit>(&*answer)) co_return std::move(audit->page);
    co_return fail(fmt::format("unexpected response: {}", proto::diag_text(*answer)));
  };
}

Task<Result<std::vector<proto::AuditEntry>>> page_audit_log(AuditFetch fetch,
                                                            proto::control_request::QueryAudit base,
                                                            std::uint64_t after) {
  auto collected = co_await walk(fetch, base, after, unbounded);
  if (!collected) co_return fail(std::move(collected).error());
  std::reverse(collected->begin(), collected->end());
  co_return std::move(*collected);
}

Task<Result<std::vector<proto::AuditEntry>>> newest_audit_entries(AuditFetch fetch,
                                                                  proto::control_request::QueryAudit base,
                                                                  std::uint64_t before, std::uint64_t wanted) {
  // Keeps `before` at 1 or more, so that 0 gives an empty result.
  before = std::max<std::uint64_t>(before, 1);
  std::uint64_t window = std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, first_audit_window),
                                                 max_audit_page_rows);
  std::vector<proto::AuditEntry> result;
  while (before > 1 && result.size() < wanted) {
    // With before 1000 and window 100, start is 900 and the walk covers ids 900 to 999. The next
    // round ends at 900, so windows neither overlap nor leave a gap.
    const std::uint64_t start = std::max<std::uint64_t>(window < before ? before - window : 0, 1);
    auto batch = co_await walk(fetch, base, start - 1, before);
    if (!batch) co_return fail(std::move(batch).error());
    // A sparse batch widens the next window, from 100 to 400 to 1600, so long stretches without
    // matches take few rounds. From 2^62 on, multiplying by 4 would overflow.
    if (batch->size() <= 99) window = window >= (std::uint64_t{1} << 62) ? unbounded : window * 4;
    result.insert(result.end(), batch->rbegin(), batch->rend());
    before = start;
  }
  co_return result;
}

}  // namespace quorvel::mesh
