// The audit walkers against a log kept in the test: windows, page limits,
// the order of the result, and a server that does not move on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mesh/control/audit_paging.hpp"

namespace quorvel::mesh {
namespace {

using proto::control_request::QueryAudit;

struct Log {
  std::uint64_t newest = 0;         // ids 1..newest exist
  std::vector<QueryAudit> asked{};  // every filter received
  bool stuck = false;               // answer `next` = the cursor

  AuditFetch fetch() {
    return [this](QueryAudit q) -> Task<Result<proto::AuditPage>> {
      asked.push_back(q);
      proto::AuditPage page;
      const std::uint64_t after = q.after_id.value_or(0);
      for (std::uint64_t id = after + 1; id <= newest && page.entries.size() < q.limit; ++id) {
        proto::AuditEntry e;
        e.id = id;
        page.entries.push_back(e);
      }
      const std::uint64_t last = page.entries.empty() ? after : page.entries.back().id;
      if (stuck) page.next = after;
      else if (last < newest) page.next = last;
      co_return page;
    };
  }
};

template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

TEST(AuditPaging, ForwardWalkIsNewestFirstAndStopsAServerThatDoesNotMoveOn) {
  Log log{2500};
  auto all = run(page_audit_log(log.fetch(), {}, 10));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2490u);
  EXPECT_EQ(all->front().id, 2500u);
  EXPECT_EQ(all->back().id, 11u);
  for (const auto& q : log.asked) {
    EXPECT_TRUE(q.oldest_first);
    EXPECT_LE(q.limit, 1000u);
  }

  Log empty{5};
  auto none = run(page_audit_log(empty.fetch(), {}, 5));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(empty.asked.size(), 1u);
  EXPECT_EQ(empty.asked[0].limit, 1000u);

  Log stuck{50};
  stuck.stuck = true;
  auto failed = run(page_audit_log(stuck.fetch(), {}, 7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the control plane did not continue the audit log after entry 7");
}

TEST(AuditPaging, BackwardWalkWidensSparseWindowsAndKeepsWholeBatches) {
  struct Case {
    std::uint64_t newest, before, wanted;
    std::vector<std::uint64_t> first_limits;  // the limits of the first pages asked
    std::size_t size;
  };
  const std::vector<Case> cases{
      {1000, 1001, 10, {100}, 100},          // a window of 100 ids, kept whole
      {20000, 20001, 5000, {1000, 1000}, 5000},
      {30, 1001, 10, {100, 400, 500}, 30},   // sparse windows quadruple
      {10, 0, 10, {}, 0},                    // before 0 counts as 1: nothing to ask
      {10, 2, 10, {1}, 1},                   // before 2: id 1 only
  };
  for (const auto& c : cases) {
    Log log{c.newest};
    auto got = run(newest_audit_entries(log.fetch(), {}, c.before, c.wanted));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.size) << c.before << "/" << c.wanted;
    if (!got->empty()) {
      EXPECT_EQ(got->front().id, std::min(c.newest, c.before - 1));
    }
    EXPECT_TRUE(std::is_sorted(got->rbegin(), got->rend(), [](auto& a, auto& b) { return a.id < b.id; }));
    for (std::size_t i = 0; i < c.first_limits.size() && i < log.asked.size(); ++i)
      EXPECT_EQ(log.asked[i].limit, c.first_limits[i]) << "page " << i << " of " << c.before << "/" << c.wanted;
  }
}

}  // namespace
}  // namespace quorvel::mesh
