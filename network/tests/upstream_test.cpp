// The race over upstream servers against real UDP servers on this
// computer's loopback: a refusal hands over to the next server at once, a
// silent one gets company after 1.5 s and is asked last next time, and with
// nobody answering the ask ends after 5 s. Then the name server's answer
// order on the same servers: own names, records, the canary name, upstream
// answers and their cache.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "network/names.hpp"
#include "network/upstream.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::network {
namespace {

using p2p::testing::run;
using Clock = std::chrono::steady_clock;

// A DNS server on 127.0.0.1 that answers every question with `rcode`, or
// stays silent; it counts the questions.
class FakeServer {
 public:
  explicit FakeServer(std::optional<std::uint8_t> rcode) : rcode_(rcode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  UpstreamServer server() const {
    return proto::dns::upstream::Plain{proto::SocketAddr{*proto::IpAddr::parse("127.0.0.1"), port_}};
  }
  int asked() const { return asked_; }

 private:
  void serve() {
    std::uint8_t buf[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      ++asked_;
      if (!rcode_) continue;
      std::size_t size = static_cast<std::size_t>(n);
      buf[2] |= 0x80;
      buf[3] = static_cast<std::uint8_t>(0x80 | *rcode_);
      buf[11] = 0;
      if (*rcode_ == 0 && size + 16 <= sizeof buf) {
        // One A record, 192.0.2.80 for 300 seconds.
        buf[7] = 1;
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 192, 0, 2, 80};
        std::copy(std::begin(record), std::end(record), buf + size);
        size += sizeof record;
      }
      (void)::sendto(fd_, buf, size, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::optional<std::uint8_t> rcode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> asked_{0};
  std::thread thread_;
};

ip::DnsMessage question(std::string_view name = "www.example", std::uint8_t id = 0xCD) {
  ip::DnsMessage q = ip::build_question(name, ip::dns_type_a);
  q[0] = 0xAB;
  q[1] = id;
  return q;
}

// What answer_now gives at once: the response code and the A records, or
// "wait" when it must ask further.
std::string at_once(NameServerState& state, std::string_view name) {
  auto now = answer_now(state, question(name));
  if (std::holds_alternative<Wait>(now)) return "wait";
  const auto* answer = std::get_if<ip::DnsMessage>(&now);
  if (!answer) return "none";
  std::string out = std::to_string((*answer)[3] & 0x0F);
  for (const auto& a : ip::answer_addresses(*answer)) out += " " + a.to_string();
  return out;
}

TEST(Upstreams, TheRaceHandsOverAndRemembersWhoFailed) {
  run([](auto) -> Task<void> {
    auto upstreams = tls_config_with_roots("");
    FakeServer refusing(ip::rcode_refused), good(ip::rcode_ok), silent(std::nullopt);

    // A refusal hands over at once; the good answer carries the client's ID.
    auto start = Clock::now();
    const std::vector<UpstreamServer> refusing_first{refusing.server(), good.server()};
    const std::vector<UpstreamServer> silent_first{silent.server(), good.server()};
    const std::vector<UpstreamServer> only_refusing{refusing.server()};
    const std::vector<UpstreamServer> only_silent{silent.server()};
    auto ask = [&](const std::vector<UpstreamServer>& servers) {
      return ask_upstreams(upstreams, servers, question(), std::nullopt);
    };
    auto answer = co_await ask(refusing_first);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[3] & 0x0F, ip::rcode_ok);
    EXPECT_EQ((*answer)[0], 0xAB);
    EXPECT_EQ((*answer)[1], 0xCD);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1400));

    // A silent server gets company after 1.5 s, and is marked.
    start = Clock::now();
    answer = co_await ask(silent_first);
    CO_ASSERT_TRUE(answer);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
    // The mark puts it last: the good server answers first.
    const int silent_before = silent.asked();
    start = Clock::now();
    answer = co_await ask(silent_first);
    CO_ASSERT_TRUE(answer);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(silent.asked(), silent_before);

    // Only refusals: the last one is the answer.
    answer = co_await ask(only_refusing);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[3] & 0x0F, ip::rcode_refused);

    const std::vector<UpstreamServer> nobody;
    auto none = co_await ask(nobody);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "there is no server");
    forget_upstream_state(*upstreams);
    start = Clock::now();
    none = co_await ask(only_silent);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "the servers do not answer");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
    // It was asked again every second meanwhile.
    EXPECT_GE(silent.asked() - silent_before, 4);
  });
}

TEST(NameServer, AnswersInTheirOrder) {
  run([](auto) -> Task<void> {
    FakeServer good(ip::rcode_ok);
    auto state = new_name_server_state(tls_config_with_roots(""));
    proto::Map map;
    map.ranges.v4 = proto::Ipv4Addr{{100, 64, 16, 0}};
    map.label = "office";
    map.me.name = "laptop";
    map.me.id[0] = 1;
    proto::Peer nas;
    nas.name = "nas";
    nas.id[0] = 2;
    nas.v4 = proto::Ipv4Addr{{100, 64, 16, 9}};
    map.peers.push_back(nas);
    set_names_network_map(*state, map);
    set_local_range(*state, proto::Ipv4Addr{{100, 96, 32, 0}});
    {
      std::unique_lock lock(state->names_mutex);
      state->settings.records = {{"wiki.office.quorvel", proto::dns::target::Machine{"nas"}},
                                 {"printer.lan", proto::dns::target::Address{*proto::IpAddr::parse("100.64.16.7")}}};
    }
    // Machines answer in this computer's range; their IPv6 addresses are
    // only in AAAA answers.
    EXPECT_EQ(at_once(*state, "NAS.office.quorvel"), "0 100.96.32.9");
    EXPECT_EQ(at_once(*state, "wiki.office.quorvel"), "0 100.96.32.9");
    EXPECT_EQ(at_once(*state, "printer.lan"), "0 100.96.32.7");
    EXPECT_EQ(at_once(*state, "quorvel"), "0");
    EXPECT_EQ(at_once(*state, "office.quorvel"), "0");
    EXPECT_EQ(at_once(*state, "nobody.office.quorvel"), "3");
    EXPECT_EQ(at_once(*state, "x.printer.lan"), "3");
    EXPECT_EQ(at_once(*state, "www.example"), "5");

    {
      std::unique_lock lock(state->names_mutex);
      state->settings.servers = {good.server()};
    }
    EXPECT_EQ(at_once(*state, std::string(canary_name)), "3");
    EXPECT_EQ(at_once(*state, "www.example"), "wait");
    auto asked = co_await answer_question(state, question("www.example"));
    CO_ASSERT_TRUE(asked);
    EXPECT_EQ(ip::answer_addresses(*asked), std::vector<proto::IpAddr>{*proto::IpAddr::parse("192.0.2.80")});
    // The next one, with another ID and letter case, comes from the cache.
    const int before = good.asked();
    auto cached = answer_now(*state, question("WWW.example", 0x42));
    CO_ASSERT_TRUE(std::holds_alternative<ip::DnsMessage>(cached));
    const auto& again = std::get<ip::DnsMessage>(cached);
    EXPECT_EQ(again[1], 0x42);
    EXPECT_EQ(ip::answer_addresses(again), ip::answer_addresses(*asked));
    EXPECT_EQ(good.asked(), before);
    clear_answer_cache(*state);
    EXPECT_EQ(at_once(*state, "www.example"), "wait");
  });
}

TEST(Upstreams, ServersInTheNetworksRangeMoveToThisComputersRange) {
  const proto::SocketAddr in_range{*proto::IpAddr::parse("100.64.17.53"), 53};
  const RangeMove move{proto::Ipv4Addr{{100, 64, 16, 0}}, proto::Ipv4Addr{{100, 96, 32, 0}}};
  EXPECT_EQ(moved_address(in_range, move).to_string(), "100.96.33.53:53");
  const proto::SocketAddr outside{*proto::IpAddr::parse("192.0.2.53"), 53};
  EXPECT_EQ(moved_address(outside, move), outside);
  EXPECT_EQ(moved_address(in_range, std::nullopt), in_range);
}

}  // namespace
}  // namespace quorvel::network
