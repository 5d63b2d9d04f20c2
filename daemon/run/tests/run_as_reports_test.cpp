// The machine's reports of what commands run as on their way to the control
// plane: one at a time, so that they arrive in the order they were made,
// and a report that waits gives way to a newer one.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <vector>

#include "base/watch.hpp"
#include "daemon/run/control_session.hpp"

namespace quorvel::daemon {
namespace {

proto::Report made_at(std::uint64_t time_ms) {
  proto::Report report;
  report.time_ms = time_ms;
  return report;
}

TEST(RunAsReportOutbox, SendsOneAtATimeAndTheNewestLast) {
  boost::asio::io_context io;
  std::vector<std::uint64_t> sent;
  int on_the_way = 0, most_at_once = 0;
  // Each send lasts until the control plane "answers".
  Watch<bool> answered{false};
  auto outbox = std::make_shared<RunAsReportOutbox>([&](proto::Report report) -> Task<void> {
    sent.push_back(report.time_ms);
    most_at_once = std::max(most_at_once, ++on_the_way);
    auto answers = answered.reader();
    (void)co_await answers.wait_for([](bool yes) { return yes; });
    --on_the_way;
  });

  outbox->post(io.get_executor(), made_at(1));
  io.poll();
  ASSERT_EQ(sent, std::vector<std::uint64_t>{1});
  // Two newer reports while the first is on its way: only the newest goes.
  outbox->post(io.get_executor(), made_at(2));
  outbox->post(io.get_executor(), made_at(3));
  io.poll();
  EXPECT_EQ(sent, std::vector<std::uint64_t>{1}) << "nothing goes while a report is on its way";
  answered.set(true);
  io.run();
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(most_at_once, 1);

  // With nothing on its way, a report goes at once.
  io.restart();
  outbox->post(io.get_executor(), made_at(4));
  io.run();
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(on_the_way, 0);
}

}  // namespace
}  // namespace quorvel::daemon
