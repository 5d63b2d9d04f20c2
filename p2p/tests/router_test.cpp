#include "p2p/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/tests/harness.hpp"

namespace quorvel::p2p {
namespace {

using testing::loopback_options;
using testing::must;
using testing::run;
using testing::sleep_ms;

// Answers every stream with the protocol name it was registered for.
struct NameService : ProtocolHandler {
  std::string name;
  std::atomic<int> served{0};
  explicit NameService(std::string n) : name(std::move(n)) {}
  Task<void> accept(std::shared_ptr<Connection> conn) override {
    ++served;
    for (;;) {
      auto s = co_await conn->accept_bi_stream();
      if (!s) co_return;
      std::vector<std::uint8_t> bytes(name.begin(), name.end());
      (void)co_await write_all(*s->send, bytes);
      (void)co_await s->send->finish();
    }
  }
};

// Never ends by itself: it waits on a timer that nobody cancels but the router.
struct StuckService : ProtocolHandler {
  std::atomic<bool> cancelled{false};
  Task<void> accept(std::shared_ptr<Connection> conn) override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(std::chrono::hours(1));
    try {
      co_await t.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
  }
};

// A handshake step that refuses every connection.
struct RefusingService : NameService {
  RefusingService() : NameService("never") {}
  Task<Result<void>> handshake(const std::shared_ptr<Connection>&) override { co_return fail("not today"); }
};

Task<std::string> ask(Connection& c) {
  auto s = must(co_await c.open_bi_stream());
  must(co_await s.send->finish());
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    auto n = co_await s.recv->read_some(buf);
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(Router, HandsEachConnectionToTheServiceOfItsProtocol) {
  run([](auto ex) -> Task<void> {
    auto server = must(Endpoint::bind(ex, SecretKey::generate(), {"p/a", "p/b", "p/c", "p/x"}, loopback_options()));
    auto client = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
    client->add_addresses(server->id(), {server->local_addr()});
    auto a = std::make_shared<NameService>("a");
    auto b = std::make_shared<NameService>("b");
    Router router(ex, server);
    router.add("p/a", a);
    router.add("p/b", b);
    router.add("p/a", b);  // the first registration stays
    router.add("p/c", std::make_shared<RefusingService>());
    router.start();

    auto ca = must(co_await client->connect(server->id(), "p/a"));
    auto cb = must(co_await client->connect(server->id(), "p/b"));
    EXPECT_EQ(co_await ask(*ca), "a");
    EXPECT_EQ(co_await ask(*cb), "b");
    EXPECT_EQ(co_await ask(*ca), "a");  // the connection stays usable
    EXPECT_EQ(a->served.load(), 1);

    // Bound for p/x but nothing serves it; p/c refuses in its handshake.
    for (std::string proto : {"p/x", "p/c"}) {
      auto cx = must(co_await client->connect(server->id(), proto));
      auto why = co_await cx->closed();
      EXPECT_EQ(why.kind, CloseReason::Kind::application) << proto;
      EXPECT_EQ(why.reason, proto == "p/x" ? "no service for p/x" : "handshake failed");
    }

    must(co_await router.shutdown());
    EXPECT_TRUE(router.is_shut_down());
    EXPECT_TRUE(server->is_closed());
    EXPECT_EQ(router.running(), 0u);
    must(co_await router.shutdown());  // a second call is harmless
    co_await client->close();
  });
}

TEST(Router, ShutdownCancelsHandlersThatDoNotEndInTime) {
  run([](auto ex) -> Task<void> {
    auto server = must(Endpoint::bind(ex, SecretKey::generate(), {"p/stuck"}, loopback_options()));
    auto client = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
    client->add_addresses(server->id(), {server->local_addr()});
    auto stuck = std::make_shared<StuckService>();
    Router router(ex, server);
    router.add("p/stuck", stuck);
    router.start();
    auto c = must(co_await client->connect(server->id(), "p/stuck"));
    while (router.running() == 0) co_await sleep_ms(5);
    must(co_await router.shutdown(std::chrono::milliseconds(50)));
    EXPECT_TRUE(stuck->cancelled.load());
    EXPECT_EQ(router.running(), 0u);
    // The client learns that the server's endpoint went away.
    auto why = co_await c->closed();
    EXPECT_NE(why.kind, CloseReason::Kind::local);
    co_await client->close();
  });
}

}  // namespace
}  // namespace quorvel::p2p
