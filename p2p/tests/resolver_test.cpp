// The endpoint's resolver handle: questions under a time limit, asked again
// of the fresh resolver after a reset, and relays reached by a host name
// that only the endpoint's resolver knows.
#include "p2p/resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/memory_stream.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::run;
using Addrs = std::vector<IpAddr>;

// Dereferences the parse result unchecked, so the text must be a well-formed address literal.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Answers every question with `addrs`, or never when `hangs`.
class FixedResolver final : public Resolver {
 public:
  FixedResolver(bool hangs, Addrs addrs) : hangs_(hangs), addrs_(std::move(addrs)) {}
  // Handed out by reset(), and null until a test sets it, so a test that resets must fill it in
  // first.
  std::shared_ptr<FixedResolver> successor;
  // Counts address questions of both families together; TXT questions leave it alone.
  std::atomic<int> asked{0};

  std::string_view debug_name() const override { return "Fixed"; }
  Task<Result<Addrs>> lookup_ipv4(std::string host) override { return answer(); }
  Task<Result<Addrs>> lookup_ipv6(std::string host) override { return answer(); }
  Task<Result<std::vector<std::string>>> lookup_txt(std::string host) override {
    co_return std::vector<std::string>{};
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override { return successor; }

 private:
  // The count rises before the wait, so a question that never finishes is still counted. Nothing
  // in this class notifies never_, so a hanging question can only be ended from the caller's side.
  Task<Result<Addrs>> answer() {
    ++asked;
    if (hangs_) co_await never_.wait(never_.epoch());
    co_return addrs_;
  }
  bool hangs_;
  Addrs addrs_;
  Notifier never_;
};

// The first resolver hangs in both cases, so an answer can only come from its successor. Time is a
// TestClock, which lets the 5 s limit pass without waiting for it.
TEST(ResolverHandle, QuestionsEndAtTheLimitOrAreAskedAgainAfterAReset) {
  struct Case {
    const char* name;
    bool reset;  // reset while the first resolver hangs
    Result<Addrs> expected;
  };
  const Case cases[] = {
      {"hanging resolver, limit passes", false, fail("deadline has elapsed", ErrorKind::timed_out)},
      {"reset mid-question", true, Addrs{ip("192.0.2.9")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    auto first = std::make_shared<FixedResolver>(true, Addrs{});
    first->successor = std::make_shared<FixedResolver>(false, Addrs{ip("192.0.2.9")});
    auto handle = ResolverHandle::around(first, clock);
    // block_on keeps this thread busy until the question ends, so a second thread has to move the
    // clock or reset the handle meanwhile.
    std::thread helper([&] {
      // Waits for the question's timer; the real-time guard only ends a hung test.
      if (!clock.wait_for_sleepers(1)) return;
      if (c.reset) {
        clock.advance(4s);  // most of the limit gone: the fresh question gets all of it again
        handle->reset();
      } else {
        // The nearest timer must lie exactly the 5 s given to lookup_ipv4 ahead; jumping to it
        // makes the limit pass.
        EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), Duration(5s));
        clock.advance_to_next();
      }
    });
    auto got = block_on(handle->lookup_ipv4("relay.example", 5s));
    // Joined before any ASSERT can return early: the helper uses this iteration's locals by
    // reference, and destroying a joinable thread ends the process.
    helper.join();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
      // The handle has moved on to the successor, which was asked once, after the reset.
      EXPECT_EQ(handle->current(), first->successor);
      EXPECT_EQ(first->successor->asked, 1);
    } else {
      EXPECT_EQ(got.error().kind(), c.expected.error().kind());
      EXPECT_EQ(got.error().text(), c.expected.error().text());
      EXPECT_EQ(handle->current(), first);
    }
    // Holds in both cases: a passed limit causes no second try, and a reset takes the question
    // elsewhere.
    EXPECT_EQ(first->asked, 1);
  }
}

TEST(ResolverHandle, HostsIpLiteralsAndBothFamilies) {
  auto handle = ResolverHandle::around(std::make_shared<FixedResolver>(false, Addrs{ip("192.0.2.1")}));
  auto literal = must(block_on(resolve_host(*handle, "::1", 80, 1s)));
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0].text(), "[::1]:80");
  auto named = must(block_on(resolve_host(*handle, "relay.example", 443, 1s)));
  ASSERT_EQ(named.size(), 2u);  // the fixed answer for each family
  EXPECT_EQ(named[0].text(), "192.0.2.1:443");
  // Both lookups succeed here but bring nothing, which must end as an error and not as an empty
  // list.
  auto empty = ResolverHandle::around(std::make_shared<FixedResolver>(false, Addrs{}));
  auto none = block_on(resolve_host(*empty, "relay.example", 443, 1s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "resolving relay.example: no address");
}

TEST(ResolverHandle, TheEndpointReachesARelayByAHostNameOfItsResolver) {
  namespace fs = std::filesystem;
  // The process id keeps test runs side by side from sharing one hosts file.
  const auto hosts = fs::temp_directory_path() / ("qv-endpoint-hosts-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // resolver is built from the file.
  std::ofstream(hosts) << "127.0.0.1 relay.quorvel.test\n";
  run([&](auto ex) -> Task<void> {
    relay::RelayServerConfig config;
    // Port 0 lets the system pick free ports; the real ones are read back from the started server
    // below.
    config.http_bind = must(SocketAddr::parse("127.0.0.1:0"));
    config.discovery_bind = must(SocketAddr::parse("127.0.0.1:0"));
    auto server = must(relay::RelayServer::start(ex, config));
    auto setting = must(relay::parse_relay_address(
        "http://relay.quorvel.test:" + std::to_string(server->http_addr().port()) + "/"));
    setting.discovery_port = server->discovery_addr()->port();
    auto opts = testing::loopback_options();
    opts.relays = {setting};
    opts.resolver = ResolverHandle::build({hosts});
    auto ep = must(Endpoint::bind(ex, SecretKey::generate(), {}, opts));
    auto own = ep->own_addresses();
    // Until the relay let it in.
    while (own.relay.empty())
      own = must(co_await ep->next_own_addresses(own.version));
    EXPECT_EQ(own.relay, setting.url);
    // Address discovery found the relay's host through the resolver too.
    auto reports = ep->net_report().reader();
    auto report = co_await reports.wait_for([](const auto& r) { return r.has_value(); });
    CO_ASSERT_TRUE(report && *report);
    EXPECT_TRUE((*report)->udp_v4);
    // Loopback has no address translation, so the address seen from outside equals the local one.
    EXPECT_EQ((*report)->global_v4, std::optional<SocketAddr>(ep->local_addr()));
    co_await ep->close();
    co_await server->stop();
  });
  fs::remove(hosts);
}

}  // namespace
}  // namespace quorvel::p2p
