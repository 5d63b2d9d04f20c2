#include "p2p/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/tests/cancellation_memory.hpp"
#include "base/timeout.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::p2p {
namespace {

using testing::loopback_options;
using testing::must;
using testing::run;
using testing::sleep_ms;
using quorvel::testing::fill_cancellation_memory_cache;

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

// Ends every connection without ever waiting, in one of three ways, on a
// thread whose cancellation memory cache is full.
enum class QuickEnd { refused_in_handshake, closed_in_accept, thrown_in_accept };
struct QuickService : ProtocolHandler {
  QuickEnd end;
  std::atomic<int> served{0};
  explicit QuickService(QuickEnd e) : end(e) {}
  Task<Result<void>> handshake(const std::shared_ptr<Connection>&) override {
    ++served;
    fill_cancellation_memory_cache();
    if (end == QuickEnd::refused_in_handshake) co_return fail("not now");
    co_return Result<void>{};
  }
  Task<void> accept(std::shared_ptr<Connection> conn) override {
    fill_cancellation_memory_cache();
    if (end == QuickEnd::thrown_in_accept) throw std::runtime_error("gave up");
    conn->close(429, "too many connections");
    co_return;
  }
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

// A handler that ends before its first wait ends the router's task for the
// connection before that task ever waited: the task's cancellation state
// must outlive the task's last step, which comes after the handler.
TEST(Router, HandlersThatEndWithoutEverWaitingLeaveTheRouterSound) {
  const struct {
    QuickEnd end;
    const char* reason;
  } cases[] = {
      {QuickEnd::refused_in_handshake, "handshake failed"},
      {QuickEnd::closed_in_accept, "too many connections"},
      {QuickEnd::thrown_in_accept, nullptr},
  };
  for (const auto& c : cases) {
    run([&c](auto ex) -> Task<void> {
      auto server = must(Endpoint::bind(ex, SecretKey::generate(), {"p/quick"}, loopback_options()));
      auto client = must(Endpoint::bind(ex, SecretKey::generate(), {}, loopback_options()));
      client->add_addresses(server->id(), {server->local_addr()});
      auto quick = std::make_shared<QuickService>(c.end);
      Router router(ex, server);
      router.add("p/quick", quick);
      router.start();
      const int kind = static_cast<int>(c.end);
      // Open until the end: one closed at once may be gone before it is accepted.
      std::vector<std::shared_ptr<Connection>> open;
      for (int i = 0; i < 8; ++i) {
        auto conn = must(co_await client->connect(server->id(), "p/quick"));
        if (c.reason) {
          auto why = co_await with_timeout(std::chrono::seconds(10), conn->closed());
          EXPECT_TRUE(why.has_value()) << "the router never closed connection " << i << " of kind " << kind;
          if (why) EXPECT_EQ(why->reason, c.reason) << kind;
        } else {
          open.push_back(conn);
        }
      }
      for (int waited = 0; (quick->served.load() < 8 || router.running() > 0) && waited < 2000; ++waited)
        co_await sleep_ms(5);
      EXPECT_EQ(quick->served.load(), 8) << kind;
      EXPECT_EQ(router.running(), 0u) << kind;
      for (auto& conn : open) conn->close(0, "done");
      must(co_await router.shutdown());
      co_await client->close();
    });
  }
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
