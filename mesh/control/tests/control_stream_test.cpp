// The watch stream's report writer with the registry of connection halves:
// which halves go out, what reports being off changes, and the end of a
// writer, over an in-memory stream pair.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "base/memory_stream.hpp"
#include "mesh/control/control_stream.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {
namespace {

// Memory streams want one thread. A body that never ends (the io context ran
// out of work while it waited for a frame that never came) fails the test.
void run_one_thread(std::function<Task<void>()> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool ended = false;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
    // Tasks the registry started (its refresh task) are left asleep.
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(ended) << "the test stopped waiting for something that never came";
}

// Lets every other ready task of the one thread run until `ready` holds.
Task<void> settle_until(std::function<bool()> ready) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!ready()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

Task<void> settle(int rounds = 64) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

Task<void> writer_then_done(std::shared_ptr<SharedSend> send, ServerReports server, RulesReports rules,
                            std::shared_ptr<HalvesRegistry> registry, std::shared_ptr<bool> done) {
  co_await control_stream_writer(std::move(send), std::move(server), std::move(rules), std::move(registry));
  *done = true;
}

proto::Half half_of(std::uint64_t connection) {
  proto::Half half;
  half.connection = connection;
  return half;
}

// The connection of the next half on the stream, or 0 when something else came.
Task<std::uint64_t> next_connection(RecvStream& recv) {
  auto body = co_await proto::read_frame(recv, proto::MAX_FRAME_LEN);
  if (!body) co_return 0;
  auto report = proto::decode_body<proto::StreamReport>(*body);
  if (!report || !std::holds_alternative<proto::stream_report::Half>(*report)) co_return 0;
  co_return std::get<proto::stream_report::Half>(*report).half.connection;
}

struct Writer {
  MemoryStreamPair pair = memory_stream_pair();
  std::shared_ptr<SharedSend> send = std::make_shared<SharedSend>(std::move(pair.a.send));
  std::shared_ptr<bool> done = std::make_shared<bool>(false);

  Task<void> start(ServerReports server, RulesReports rules, std::shared_ptr<HalvesRegistry> registry) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = writer_then_done(send, server, rules, registry, done);
    boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
  }
};

// A registry of its own for the one thread, whose clock never moves (its
// refresh task sleeps for ever).
std::shared_ptr<HalvesRegistry> registry_here(boost::asio::any_io_executor ex) {
  static TestClock still;
  return std::make_shared<HalvesRegistry>(ex, HalvesSettings{}, still);
}

TEST(ReportsSwitch, TheSignedRulesSettingIsInForceOnceTheServersIsKnown) {
  EXPECT_FALSE(reports_on(std::nullopt, true));
  EXPECT_FALSE(reports_on(proto::Reports{false, false}, std::nullopt));
  EXPECT_TRUE(reports_on(proto::Reports{true, false}, std::nullopt));
  EXPECT_TRUE(reports_on(proto::Reports{false, false}, true));
  EXPECT_FALSE(reports_on(proto::Reports{true, true}, false));
}

TEST(ControlStreamWriter, SendsRecordedHalvesWhileReportsAreOnAndKeepsNothingWhileOff) {
  run_one_thread([]() -> Task<void> {
    auto registry = registry_here(co_await boost::asio::this_coro::executor);
    ServerReports server(std::nullopt);
    RulesReports rules(std::nullopt);
    Writer w;
    co_await w.start(server, rules, registry);

    // The server's setting is not known yet: nothing is kept.
    co_await settle();
    EXPECT_FALSE(registry->reporting());
    registry->record(half_of(1), 0);
    server.set(proto::Reports{true, true});
    co_await settle_until([&] { return registry->reporting(); });

    registry->record(half_of(2), 0);
    CO_ASSERT_EQ(co_await next_connection(*w.pair.b.recv), 2u);
    registry->record(half_of(3), 1);
    CO_ASSERT_EQ(co_await next_connection(*w.pair.b.recv), 3u);

    // The signed rules turn reports off: the waiting halves are dropped, so
    // coming back on sends only what is recorded afresh.
    rules.set(false);
    co_await settle_until([&] { return !registry->reporting(); });
    registry->record(half_of(4), 0);
    rules.set(true);
    co_await settle_until([&] { return registry->reporting(); });
    registry->record(half_of(5), 0);
    CO_ASSERT_EQ(co_await next_connection(*w.pair.b.recv), 5u);

    // A half that comes due while the watch loop holds the lock, with reports
    // turned off meanwhile, is dropped instead of written.
    auto permit = co_await w.send->lock.acquire();
    CO_ASSERT_TRUE(permit);
    registry->record(half_of(6), 0);
    co_await settle();
    rules.set(false);
    permit->release();
    co_await settle_until([&] { return !registry->reporting(); });
    rules.set(true);
    co_await settle_until([&] { return registry->reporting(); });
    registry->record(half_of(7), 0);
    CO_ASSERT_EQ(co_await next_connection(*w.pair.b.recv), 7u);

    // The server's setting ends: the writer leaves the registry.
    server.close();
    co_await settle_until([&] { return *w.done; });
    EXPECT_FALSE(registry->reporting());
  });
}

TEST(ControlStreamWriter, AFailedWriteEndsOneWriterWhileAnotherKeepsReportingOn) {
  run_one_thread([]() -> Task<void> {
    auto registry = registry_here(co_await boost::asio::this_coro::executor);
    const auto older = registry->new_writer();
    EXPECT_TRUE(registry->set_wish(older, true));

    ServerReports server(proto::Reports{true, true});
    RulesReports rules(std::nullopt);
    Writer w;
    co_await w.start(server, rules, registry);
    registry->record(half_of(1), 0);
    CO_ASSERT_EQ(co_await next_connection(*w.pair.b.recv), 1u);

    w.pair.b.recv.reset();
    registry->record(half_of(2), 0);
    co_await settle_until([&] { return *w.done; });
    EXPECT_TRUE(registry->reporting());
    registry->remove_wish(older);
    EXPECT_FALSE(registry->reporting());
    server.close();
  });
}

}  // namespace
}  // namespace quorvel::mesh
