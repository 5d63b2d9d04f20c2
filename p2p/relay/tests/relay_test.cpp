// The relay server and its clients on loopback: real sockets, real ed25519
// keys, the relay's own TLS.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "base/tests/programs.hpp"
#include "base/tests/test_authority.hpp"
#include "crypto/blake3.hpp"
#include "crypto/random.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/fair_shares.hpp"
#include "p2p/relay/handshake_turns.hpp"
#include "p2p/relay/protocol.hpp"
#include "p2p/relay/reopens.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::p2p::relay {
namespace {

namespace asio = boost::asio;
using p2p::testing::must;
using p2p::testing::run;
using p2p::testing::sleep_ms;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class OneKey final : public AccessPolicy {
 public:
  explicit OneKey(std::string key) : key_(std::move(key)) {}
  AccessDecision check(const std::optional<std::string_view>& token) const override {
    if (token && crypto::blake3(crypto::as_bytes(*token)) == crypto::blake3(crypto::as_bytes(key_))) return {true, {}};
    return {false, "this relay needs its network's access key"};
  }

 private:
  std::string key_;
};

RelayServerConfig loopback_config() {
  RelayServerConfig c;
  c.http_bind = SocketAddr::loopback_v4(0);
  c.discovery_bind = SocketAddr::loopback_v4(0);
  return c;
}

RelaySetting setting_for(const RelayServer& server, std::optional<std::string> key = std::nullopt) {
  auto text = "http://127.0.0.1:" + std::to_string(server.http_addr().port()) + "/";
  if (key) text += "#" + *key;
  auto s = must(parse_relay_address(text));
  if (server.discovery_addr()) s.discovery_port = server.discovery_addr()->port();
  return s;
}

Task<RelayDatagram> next_datagram(RelayClient& c) {
  auto ev = must(co_await c.receive());
  if (!std::holds_alternative<RelayDatagram>(ev)) throw std::runtime_error("expected a datagram");
  co_return std::get<RelayDatagram>(std::move(ev));
}

TEST(RelayFrames, MalformedInputIsRefused) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    const char* error;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, "unknown relay frame kind 0"},
      {{10, 0, 0, 0}, "unknown relay frame kind 10"},
      {{4, 0x01, 0x00, 0x20}, "relay frame of 65568 bytes is too large"},
  };
  for (const auto& c : cases) {
    auto r = parse_frame_header(c.header);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(parse_frame_header(std::array<std::uint8_t, 4>{4, 0x01, 0x00, 0x1f}));

  const auto key = SecretKey::generate();
  const auto challenge = crypto::random_array<32>().value();
  auto hello = make_hello(key, challenge);
  EXPECT_EQ(must(check_hello(hello, challenge)), key.public_key());
  auto other = crypto::random_array<32>().value();
  EXPECT_EQ(check_hello(hello, other).error().text(), "the device's signature does not match its endpoint id");
  const auto impostor = SecretKey::generate().public_key();
  std::copy(impostor.begin(), impostor.end(), hello.begin());
  EXPECT_FALSE(check_hello(hello, challenge));
}

TEST(RelayFrames, DiscoveryAnswersOnlyToTheirRequest) {
  const auto token = crypto::random_array<32>().value();
  const auto tx = crypto::random_array<12>().value();
  const auto request = make_discovery_request(token, tx);
  auto parsed = parse_discovery_request(request);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, token);
  EXPECT_FALSE(parse_discovery_request(std::span(request).first(95)));
  auto padded = std::vector<std::uint8_t>(request.begin(), request.end());
  padded.back() = 1;
  EXPECT_FALSE(parse_discovery_request(padded));

  for (auto text : {"198.51.100.7:40000", "[2001:db8::5]:7"}) {
    const auto seen = must(SocketAddr::parse(text));
    const auto answer = make_discovery_answer(token, tx, seen);
    EXPECT_LE(answer.size(), max_discovery_answer_bytes);
    EXPECT_LT(answer.size(), request.size());
    auto back = parse_discovery_answer(answer, token, tx);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(), text);
    EXPECT_FALSE(parse_discovery_answer(answer, crypto::random_array<32>().value(), tx)) << "another token";
    EXPECT_FALSE(parse_discovery_answer(answer, token, crypto::random_array<12>().value())) << "another transaction";
    auto forged = answer;
    forged[19] ^= 1;  // the port
    EXPECT_FALSE(parse_discovery_answer(forged, token, tx));
  }
  EXPECT_EQ(discovery_magic[0] & 0x40, 0) << "never mistaken for a QUIC packet";
}

TEST(RelayAddress, TextsAreReadAsDevicesReadThem) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"  https://relay.example.net/#Abc123  ", nullptr},
      // Pasted with a no-break space, a thin space or an ideographic space
      // around it: Unicode white space, trimmed like a blank.
      {"\u00a0https://relay.example.net/#Abc123\u2009", nullptr},
      {"\u3000http://relay.example.net:3340\u00a0\n", nullptr},
      {"http://relay.example.net", nullptr},
      {"http://localhost:3340/#abc", nullptr},
      {"http://127.0.0.9:3340/#abc", nullptr},
      {"http://[::1]:3340/#abc", nullptr},
      {"http://relay.example.net:65535/", nullptr},
      {"http://relay.example.net:99999/", "invalid relay URL http://relay.example.net:99999/: the port is not"},
      {"http://relay.example.net:65536/", "invalid relay URL http://relay.example.net:65536/: the port is not"},
      {"http://relay.example.net:0/", "invalid relay URL http://relay.example.net:0/: the port is not"},
      {"https://relay.example.net/#", "the access key after # is missing in the relay https://relay.example.net/"},
      {"relay.example.net#abc",
       "invalid relay URL relay.example.net: write it as a web address, such as https://relay.example.com/"},
      {"hello world", "invalid relay URL hello world: write it as a web address, such as https://relay.example.com/"},
      {"https://relay.example.net/#a-b",
       "the access key of relay https://relay.example.net/ may hold only letters and digits"},
      {"http://relay.example.net/#abc",
       "relay http://relay.example.net/ has an access key, so it needs an https:// address"},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_address(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(r.error().text().find("a-b"), std::string::npos) << "the key is never shown";
  }
  auto s = must(parse_relay_address(" https://relay.example.net/#Abc123 "));
  EXPECT_EQ(s.url, "https://relay.example.net/");
  EXPECT_EQ(s.access_key, "Abc123");
  EXPECT_EQ(s.port, 443);
  EXPECT_EQ(s.discovery_port, 7842);
  EXPECT_EQ(s.upgrade_target(), "/relay");
  EXPECT_EQ(must(parse_relay_address("http://h:9/base")).upgrade_target(), "/base/relay");

  auto split = split_relay_access_key("  https://r/ #k#2 ");
  EXPECT_EQ(split.address, "https://r/ ");
  EXPECT_EQ(split.key, "k#2");
  EXPECT_FALSE(split_relay_access_key("https://r/#").key);
  EXPECT_EQ(split_relay_access_key("\u00a0https://r/\u202f").address, "https://r/");
  EXPECT_EQ(split_relay_access_key("https://r/#k\u00a0").key, "k");
  EXPECT_EQ(must(parse_relay_address("\u00a0http://r.lan:3340/\u00a0")).url, "http://r.lan:3340/");
  auto list = collect_relays({"https://a/", "bad#x", "also bad#"});
  EXPECT_TRUE(list.error().text().starts_with("invalid relay URL bad"));
}

// Endpoints that lose their relay together (it restarted) try it again
// spread over their pauses, not all at once after each of them: against a
// relay that reads each one's upgrade and closes the connection at once, the
// pauses of forty endpoints between the same tries, once past their first,
// differ by more than a loaded machine's delays would make them.
TEST(RelayClient, EndpointsThatLostTheirRelayTogetherTryAgainApart) {
  using Clock = std::chrono::steady_clock;
  constexpr int endpoints = 40;
  run([](asio::any_io_executor ex) -> Task<void> {
    asio::ip::tcp::acceptor refusing(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::mutex mu;
    // When each endpoint tried, told apart by the path of its relay.
    std::vector<std::vector<Clock::time_point>> tries(endpoints);
    auto refuse = [&](asio::ip::tcp::socket sock) -> Task<void> {
      std::string head;
      auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      int which = -1;
      if (!ec && std::sscanf(head.c_str(), "GET /e%d/", &which) == 1 && which >= 0 && which < endpoints) {
        const std::lock_guard lock(mu);
        tries[which].push_back(Clock::now());
      }
    };
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          for (;;) {
            auto [ec, sock] = co_await refusing.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ex, refuse(std::move(sock)), asio::detached);
          }
        },
        asio::detached);
    EndpointOptions options;
    options.bind = SocketAddr::loopback_v4(0);
    options.relay_retry_min = std::chrono::milliseconds(50);
    options.relay_retry_max = std::chrono::milliseconds(800);
    std::vector<std::shared_ptr<Endpoint>> started;
    for (int i = 0; i < endpoints; ++i) {
      auto relay =
          must(parse_relay_address(fmt::format("http://127.0.0.1:{}/e{}/", refusing.local_endpoint().port(), i)));
      relay.discovery_port = 0;
      options.relays = {relay};
      started.push_back(must(Endpoint::bind(ex, SecretKey::generate(), {}, options)));
    }
    // The pause between each endpoint's fifth and sixth tries, by when its
    // bound has grown to the most.
    constexpr std::size_t try_after = 5;
    auto all_tried = [&] {
      const std::lock_guard lock(mu);
      return std::all_of(tries.begin(), tries.end(), [&](const auto& times) { return times.size() > try_after; });
    };
    for (int i = 0; i < 600 && !all_tried(); ++i) co_await sleep_ms(100);
    for (auto& e : started) co_await e->close();
    refusing.close();
    const std::lock_guard lock(mu);
    std::vector<double> pauses;
    for (const auto& times : tries) {
      if (times.size() > try_after)
        pauses.push_back(std::chrono::duration<double, std::milli>(times[try_after] - times[try_after - 1]).count());
    }
    CO_ASSERT_EQ(pauses.size(), static_cast<std::size_t>(endpoints));
    const auto [least, most] = std::minmax_element(pauses.begin(), pauses.end());
    std::printf("the endpoints' pauses before their sixth try: %.0f to %.0f ms\n", *least, *most);
    EXPECT_GT(*most - *least, 400.0);
  });
}

TEST(RelayServer, TwoDevicesExchangeDatagramsByEndpointId) {
  run([](asio::any_io_executor ex) -> Task<void> {
    // The burst below is more than one device's queue holds by default; a
    // relay whose writer falls behind on a loaded machine would lose some of
    // it (as it should) and leave this test waiting for a datagram that
    // never comes. Here only the order is in question, so all of it fits.
    auto config = loopback_config();
    config.limits.device_queue_bytes = 1 << 20;
    auto server = must(RelayServer::start(ex, config));
    const auto ka = SecretKey::generate(), kb = SecretKey::generate();
    const auto relay = setting_for(*server);
    auto a = must(co_await RelayClient::connect(ex, relay, ka));
    auto b = must(co_await RelayClient::connect(ex, relay, kb));
    EXPECT_EQ(a->id(), ka.public_key());

    // Sizes from empty to the largest datagram, in order.
    const std::vector<std::size_t> sizes = {0, 1, 1200, 1452, max_datagram_bytes};
    for (auto n : sizes) {
      std::vector<std::uint8_t> d(n);
      for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + n);
      EXPECT_TRUE(a->send(b->id(), d));
      auto got = co_await next_datagram(*b);
      EXPECT_EQ(got.from, a->id());
      EXPECT_EQ(got.data, d);
    }
    EXPECT_FALSE(a->send(b->id(), std::vector<std::uint8_t>(max_datagram_bytes + 1))) << "too large";

    EXPECT_TRUE(b->send(a->id(), bytes("back")));
    auto back = co_await next_datagram(*a);
    EXPECT_EQ(back.from, b->id());
    EXPECT_EQ(back.data, bytes("back"));

    // Many in a row arrive whole and in order (one TCP stream).
    for (int i = 0; i < 2000; ++i) a->send(b->id(), std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 2000; ++i) {
      auto got = co_await next_datagram(*b);
      if (got.data != std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i))) {
        ADD_FAILURE() << "datagram " << i;
        break;
      }
    }
    EXPECT_EQ(server->stats().devices, 2u);
    EXPECT_GE(server->stats().datagrams_forwarded, 2006u);

    // The relay tells each device the address it sees, over UDP.
    auto seen = co_await a->discover_address(std::chrono::seconds(5));
    EXPECT_TRUE(seen) << seen.error().text();
    if (seen) {
      EXPECT_TRUE(seen->text().starts_with("127.0.0.1:")) << seen->text();
    }

    a->close();
    b->close();
    must(co_await server->stop());
    auto supervised = co_await server->supervised();
    EXPECT_TRUE(supervised);
  });
}

// Connects whose caller is cancelled at every stage of the connect (before
// the TCP connection, in the upgrade, in the hello, just after): each ends
// with a result, and the relay goes on serving. Run in the sanitizer build,
// this is where a cancellation handed on after its caller let go shows.
//
// The caller, its timer and the signal share one strand, as a cancellation
// must: emitted from another thread while the connect takes its first
// steps, it lets Asio's co_spawn throw from outside the task and ends the
// process however the connect handles it. The timer's handler emits only
// while the connect runs, and each round waits for that handler.
TEST(RelayServer, ConnectsCancelledAtEveryStageEndCleanly) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto server = must(RelayServer::start(ex, loopback_config()));
    const auto relay = setting_for(*server);
    int connected = 0, failed = 0;
    const asio::any_io_executor strand = asio::make_strand(ex);
    auto rounds = [&]() -> Task<void> {
      for (int i = 0; i < 80; ++i) {
        asio::cancellation_signal signal;
        bool running = true, handled = false;
        asio::steady_timer timer(strand);
        timer.expires_after(std::chrono::microseconds(75 * i));
        timer.async_wait([&](boost::system::error_code e) {
          if (!e && running) signal.emit(asio::cancellation_type::terminal);
          handled = true;
        });
        const SecretKey key = SecretKey::generate();
        auto connect = [&]() -> Task<Result<std::shared_ptr<RelayClient>>> {
          auto r = co_await RelayClient::connect(ex, relay, key);
          running = false;
          co_return r;
        };
        auto task = connect();  // named: no temporaries in a co_await (g++ 12)
        auto r = co_await asio::co_spawn(strand, std::move(task),
                                         asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
        timer.cancel();
        while (!handled) co_await asio::post(strand, asio::use_awaitable);
        if (r) {
          ++connected;
          (*r)->close();
        } else {
          ++failed;
        }
      }
    };
    auto all_rounds = rounds();
    co_await asio::co_spawn(strand, std::move(all_rounds), asio::use_awaitable);
    EXPECT_GT(failed, 0) << "no connect was cancelled";
    EXPECT_GT(connected, 0) << "every connect was cancelled";
    const SecretKey key = SecretKey::generate();  // named: no temporaries in a co_await (g++ 12)
    auto after = co_await RelayClient::connect(ex, relay, key);
    EXPECT_TRUE(after) << after.error().text();
    if (after) (*after)->close();
    must(co_await server->stop());
  });
}

// Connects whose time runs out about as they end, a millisecond apart from
// none to twice what one takes: each ends with a result. Run in the
// sanitizer build, this is where a timer shows whose time came as the
// connect ended, its handler then reaching the connect's locals after they
// were gone.
TEST(RelayServer, ConnectsWhoseTimeRunsOutAsTheyEndLeaveNothingBehind) {
  run([](asio::any_io_executor ex) -> Task<void> {
    using Clock = std::chrono::steady_clock;
    auto server = must(RelayServer::start(ex, loopback_config()));
    const auto relay = setting_for(*server);
    const SecretKey key = SecretKey::generate();
    const auto started = Clock::now();
    auto first = co_await RelayClient::connect(ex, relay, key);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_TRUE(first) << first.error().text();
    if (first) (*first)->close();
    // Up to 20 ms at most: each round makes as many connects as the
    // milliseconds one takes, and a connect slowed by the sanitizers on a
    // loaded machine would have the rounds run for minutes.
    const auto last = std::min(2 * took + std::chrono::milliseconds(2), std::chrono::milliseconds(20));
    int connected = 0, failed = 0;
    for (int round = 0; round < 100; ++round) {
      for (auto limit = std::chrono::milliseconds(1); limit <= last; ++limit) {
        RelayClientOptions options;
        options.connect_timeout = limit;
        auto r = co_await RelayClient::connect(ex, relay, key, options);
        if (r) {
          ++connected;
          (*r)->close();
        } else {
          ++failed;
        }
        // The handler of a time that came as the connect ended runs meanwhile.
        asio::steady_timer pause(ex, std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    std::printf("a connect took %ld ms; with 1 ms to twice that: %d connected, %d out of time\n",
                static_cast<long>(took.count()), connected, failed);
    auto after = co_await RelayClient::connect(ex, relay, key);
    EXPECT_TRUE(after) << after.error().text();
    if (after) (*after)->close();
    must(co_await server->stop());
  });
}

TEST(RelayServer, WrongAccessKeyIsRefusedWithTheReason) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto config = loopback_config();
    config.access = std::make_shared<OneKey>("K3yOfTheNetwork2345678901");
    auto server = must(RelayServer::start(ex, std::move(config)));
    for (auto key : {std::optional<std::string>("WrongKey2345678901234"), std::optional<std::string>()}) {
      const auto relay = setting_for(*server, key);
      const auto k = SecretKey::generate();
      auto r = co_await RelayClient::connect(ex, relay, k);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "relay " + setting_for(*server).url + ": this relay needs its network's access key");
    }
    const auto relay = setting_for(*server, "K3yOfTheNetwork2345678901");
    const auto k = SecretKey::generate();
    auto ok = co_await RelayClient::connect(ex, relay, k);
    EXPECT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(server->stats().devices_refused, 2u);
    must(co_await server->stop());
  });
}

// A device that answers the challenge with another key's id is refused:
// without the secret key nobody can take a device's datagrams.
TEST(RelayServer, HelloSignedByAnotherKeyIsRefused) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto server = must(RelayServer::start(ex, loopback_config()));
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server->http_addr().port()},
                                asio::use_awaitable);
    const std::string req =
        "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: quorvel-relay/1\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
    // The 101 head, then the challenge frame.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      co_await asio::async_read(sock, asio::buffer(&c, 1), asio::use_awaitable);
      head += c;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    std::array<std::uint8_t, 36> challenge_frame;
    co_await asio::async_read(sock, asio::buffer(challenge_frame), asio::use_awaitable);
    EXPECT_EQ(challenge_frame[0], static_cast<std::uint8_t>(FrameKind::challenge));
    Challenge challenge;
    std::copy(challenge_frame.begin() + 4, challenge_frame.end(), challenge.begin());

    auto hello = make_hello(SecretKey::generate(), challenge);
    const auto victim = SecretKey::generate().public_key();
    std::copy(victim.begin(), victim.end(), hello.begin());
    co_await asio::async_write(sock, asio::buffer(make_frame(FrameKind::hello, hello)), asio::use_awaitable);
    std::vector<std::uint8_t> rest(4096);
    std::size_t got = 0;
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(rest.data() + got, rest.size() - got),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      got += n;
    }
    CO_ASSERT_TRUE(got > 4);
    EXPECT_EQ(rest[0], static_cast<std::uint8_t>(FrameKind::closing));
    EXPECT_EQ(std::string(rest.begin() + 4, rest.begin() + static_cast<long>(got)),
              "the device's signature does not match its endpoint id");
    EXPECT_EQ(server->stats().devices, 0u);
    must(co_await server->stop());
  });
}

TEST(RelayServer, PeerGoneAndReplacedConnections) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto server = must(RelayServer::start(ex, loopback_config()));
    const auto ka = SecretKey::generate(), kb = SecretKey::generate();
    const auto relay = setting_for(*server);
    auto a = must(co_await RelayClient::connect(ex, relay, ka));
    auto b = must(co_await RelayClient::connect(ex, relay, kb));
    const auto b_id = b->id();
    b->close();
    while (server->stats().devices != 1) co_await sleep_ms(5);
    a->send(b_id, bytes("anyone there?"));
    a->send(b_id, bytes("once a second is enough"));
    auto ev = must(co_await a->receive());
    CO_ASSERT_TRUE(std::holds_alternative<PeerGone>(ev));
    EXPECT_EQ(std::get<PeerGone>(ev).id, b_id);

    // The same device again: the newer connection takes the place of the older.
    auto a2 = must(co_await RelayClient::connect(ex, relay, ka));
    auto ended = co_await a->receive();
    CO_ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "closed by the relay: another connection of this device took its place");
    const auto kc = SecretKey::generate();
    auto c = must(co_await RelayClient::connect(ex, relay, kc));
    c->send(a2->id(), bytes("to the new one"));
    EXPECT_EQ((co_await next_datagram(*a2)).data, bytes("to the new one"));
    must(co_await server->stop());
    auto after = co_await a2->receive();
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "closed by the relay: the relay is shutting down");
  });
}

TEST(RelayServer, HttpsWithItsOwnCertificate) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-relay-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto d = dir.string();
  const auto files = quorvel::testing::make_test_authority(dir, "127.0.0.1", "IP:127.0.0.1");
  std::ofstream(dir / "chain.pem") << std::ifstream(files.server).rdbuf() << std::ifstream(files.ca).rdbuf();

  auto wrong = certificate_from_files(dir / "chain.pem", files.ca_key);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("certificate and key do not match: ")) << wrong.error().text();
  auto no_key = certificate_from_files(dir / "chain.pem", dir / "chain.pem");
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().text().starts_with("reading private key " + d + "/chain.pem: "));
  EXPECT_TRUE(certificate_from_files(dir / "missing.pem", files.server_key).error().text().starts_with("opening "));

  auto source = must(certificate_from_files(dir / "chain.pem", files.server_key));
  run([&](asio::any_io_executor ex) -> Task<void> {
    auto config = loopback_config();
    config.tls = RelayServerConfig::Tls{SocketAddr::loopback_v4(0), source};
    auto server = must(RelayServer::start(ex, std::move(config)));
    auto text = "https://127.0.0.1:" + std::to_string(server->https_addr()->port()) + "/";
    RelayClientOptions trusting;
    trusting.ca_file = files.ca.string();
    const auto relay = must(parse_relay_address(text));
    const auto ka = SecretKey::generate(), kb = SecretKey::generate(), kc = SecretKey::generate();
    auto a = must(co_await RelayClient::connect(ex, relay, ka, trusting));
    auto b = must(co_await RelayClient::connect(ex, relay, kb, trusting));
    a->send(b->id(), bytes("over TLS"));
    EXPECT_EQ((co_await next_datagram(*b)).data, bytes("over TLS"));
    // Without the private authority the certificate is not trusted.
    auto untrusted = co_await RelayClient::connect(ex, relay, kc);
    EXPECT_FALSE(untrusted);
    must(co_await server->stop());
  });
  std::filesystem::remove_all(dir);
}

// Sends `request` from the address `source` and reads until the relay
// closes: its answer, or nothing when it closed without one. Views, not
// strings: g++ 12 destroys a temporary argument of a coroutine twice.
Task<std::string> ask_http(asio::any_io_executor ex, std::uint16_t port, std::string_view request,
                           const char* source = "127.0.0.1") {
  asio::ip::tcp::socket sock(ex);
  sock.open(asio::ip::tcp::v4());
  sock.bind({asio::ip::make_address(source), 0});
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  const std::string sent(request);
  co_await asio::async_write(sock, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
  std::string answer(4096, '\0');
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(answer.data() + got, answer.size() - got),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    got += n;
  }
  answer.resize(got);
  co_return answer;
}

const std::string plain_get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(RelayServer, TracePageTellsTheCallersAddress) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto server = must(RelayServer::start(ex, loopback_config()));
    const auto answer =
        co_await ask_http(ex, server->http_addr().port(), "GET /cdn-cgi/trace HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("\r\n\r\nip=127.0.0.1\n"), std::string::npos) << answer;
    must(co_await server->stop());
  });
}

// Whether the relay has closed the client's connection (it reads the end).
bool closed_by_relay(asio::ip::tcp::socket& sock) {
  pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A client that holds idle connections keeps them beyond its address's share
// while the pool has room (it reopens none: it may be an office's many
// devices behind one NAT), and once they fill the pool, another network's
// newcomer takes the place of its oldest, while its own network's newcomer
// gets none: its older ones came first, and idle ones run out of time.
TEST(RelayServer, OneClientHoldingIdleConnectionsCannotKeepOthersOut) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto config = loopback_config();
    config.limits.max_pending = 8;
    config.limits.max_pending_per_address = 4;
    config.limits.max_pending_per_network = 8;
    // The idle connections stay for the whole test, however slow it runs.
    config.limits.handshake_timeout = std::chrono::minutes(10);
    auto server = must(RelayServer::start(ex, config));
    const auto port = server->http_addr().port();
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 8; ++i) {
      idle.emplace_back(ex);
      co_await idle.back().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    }
    asio::steady_timer settle(ex);
    auto settle_at = [&](std::size_t pending) -> Task<void> {
      for (int i = 0; i < 200 && server->stats().pending != pending; ++i) {
        settle.expires_after(std::chrono::milliseconds(50));
        co_await settle.async_wait(asio::use_awaitable);
      }
    };
    // The relay closes a connection whose place went to another a moment
    // after it gave the place away.
    auto closed_soon = [&](asio::ip::tcp::socket& sock) -> Task<bool> {
      for (int i = 0; i < 100 && !closed_by_relay(sock); ++i) {
        settle.expires_after(std::chrono::milliseconds(20));
        co_await settle.async_wait(asio::use_awaitable);
      }
      co_return closed_by_relay(sock);
    };
    co_await settle_at(8);
    EXPECT_EQ(server->stats().pending, 8u) << "all of them held, beyond the share";
    for (auto& sock : idle) EXPECT_FALSE(closed_by_relay(sock));
    const auto other = co_await ask_http(ex, port, plain_get, "127.0.1.2");
    EXPECT_TRUE(other.starts_with("HTTP/1.1 200")) << other;
    EXPECT_TRUE(co_await closed_soon(idle[0])) << "the client's oldest made room";
    EXPECT_FALSE(closed_by_relay(idle[1]));
    // The other client's connection leaves the count once the server has
    // seen it close, which may come a little after the answer.
    co_await settle_at(7);
    EXPECT_EQ(server->stats().pending, 7u);
    idle.emplace_back(ex);
    co_await idle.back().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await settle_at(8);
    const auto same = co_await ask_http(ex, port, plain_get, "127.0.0.2");
    EXPECT_FALSE(same.starts_with("HTTP/1.1 200")) << "its own network's newcomer in a full pool: " << same;
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closed_by_relay(idle[i])) << i;

    for (auto& sock : idle) sock.close();
    co_await settle_at(0);
    const auto again = co_await ask_http(ex, port, plain_get);
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
    must(co_await server->stop());
  });
}

// Which holder makes room for each newcomer: a share of an address or of a
// network that keeps reopening gives up its oldest, while another source
// takes free places beyond its share; a full pool gives the place of the
// holder whose source stands worst, and among equals the oldest of the
// network that holds the most, unless the newcomer stands worse still or
// that holder is of its own network.
TEST(RelayServer, PlacesAreSharedFairlyBySource) {
  const auto v4 = [](const char* ip) { return place_source(must(SocketAddr::parse(std::string(ip) + ":1"))); };
  const auto v6 = [](const char* ip) { return place_source(must(SocketAddr::parse("[" + std::string(ip) + "]:1"))); };
  struct Take {
    PlaceSource from;
    std::optional<std::uint64_t> displaced;  // holders are numbered in order of taking
  };
  const struct {
    const char* name;
    // Connections of a source that ended unfinished lately, or (below 0)
    // that were let in.
    std::vector<std::pair<PlaceSource, int>> noted;
    std::vector<Take> takes;
  } cases[] = {
      {"an address that keeps reopening, beyond its share",
       {{v4("10.0.0.1"), 8}},
       {{v4("10.0.0.1"), {}}, {v4("10.0.0.1"), {}}, {v4("10.0.0.2"), {}}, {v4("10.0.0.1"), 0}, {v4("10.0.0.1"), 1}}},
      {"a network that keeps reopening, beyond its share",
       {{v4("10.0.0.1"), 8}},
       {{v4("10.0.0.1"), {}}, {v4("10.0.0.2"), {}}, {v4("10.0.0.3"), {}}, {v4("10.0.0.4"), 0}, {v4("10.0.1.4"), {}}}},
      {"an IPv6 /64 is one network",
       {{v6("2001:db8::1"), 8}},
       {{v6("2001:db8::1"), {}},
        {v6("2001:db8::2"), {}},
        {v6("2001:db8::3"), {}},
        {v6("2001:db8:0:1::1"), {}},
        {v6("2001:db8::4"), 0}}},
      {"an address that does not reopen, beyond its shares while there is room",
       {},
       {{v4("10.0.0.1"), {}},
        {v4("10.0.0.1"), {}},
        {v4("10.0.0.1"), {}},
        {v4("10.0.0.2"), {}},
        {v4("10.0.0.1"), {}},
        {v4("10.0.0.3"), {}},
        {v4("10.0.1.1"), 0}}},
      {"a full pool: the fullest network's oldest",
       {},
       {{v4("10.0.1.1"), {}},
        {v4("10.0.2.1"), {}},
        {v4("10.0.2.2"), {}},
        {v4("10.0.3.1"), {}},
        {v4("10.0.4.1"), {}},
        {v4("10.0.5.1"), {}},
        {v4("10.0.6.1"), 1},
        {v4("10.0.7.1"), 0}}},
      {"a full pool of equal networks: the oldest",
       {},
       {{v4("10.0.1.1"), {}},
        {v4("10.0.2.1"), {}},
        {v4("10.0.3.1"), {}},
        {v4("10.0.4.1"), {}},
        {v4("10.0.5.1"), {}},
        {v4("10.0.6.1"), {}},
        {v4("10.0.7.1"), 0},
        {v4("10.0.8.1"), 1}}},
      {"a full pool: a source that ended connections unfinished before the fullest network",
       {{v4("10.0.5.1"), 3}},
       {{v4("10.0.1.1"), {}},
        {v4("10.0.2.1"), {}},
        {v4("10.0.2.2"), {}},
        {v4("10.0.3.1"), {}},
        {v4("10.0.4.1"), {}},
        {v4("10.0.5.1"), {}},
        {v4("10.0.6.1"), 5}}},
      {"a full pool: the fullest network's devices got in, the others' oldest",
       {{v4("10.0.2.1"), -3}},
       {{v4("10.0.1.1"), {}},
        {v4("10.0.2.1"), {}},
        {v4("10.0.2.2"), {}},
        {v4("10.0.3.1"), {}},
        {v4("10.0.4.1"), {}},
        {v4("10.0.5.1"), {}},
        {v4("10.0.6.1"), 0},
        {v4("10.0.7.1"), 3}}},
      {"a full pool: a newcomer whose network ended connections unfinished takes none from networks that did not",
       {{v4("10.0.9.1"), 3}},
       {{v4("10.0.1.1"), {}},
        {v4("10.0.2.1"), {}},
        {v4("10.0.3.1"), {}},
        {v4("10.0.4.1"), {}},
        {v4("10.0.5.1"), {}},
        {v4("10.0.6.1"), {}},
        {v4("10.0.9.1"), 6},
        {v4("10.0.7.1"), 0}}},
      {"a full pool of an office whose devices got in: a stranger takes none of its places",
       {{v4("10.0.2.1"), -3}},
       {{v4("10.0.2.1"), {}},
        {v4("10.0.2.1"), {}},
        {v4("10.0.2.2"), {}},
        {v4("10.0.2.2"), {}},
        {v4("10.0.2.3"), {}},
        {v4("10.0.2.3"), {}},
        {v4("10.0.7.1"), 6},
        {v4("10.0.2.4"), 7}}},
      {"not told apart: the oldest of all",
       {},
       {{{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, 0}, {{}, 1}}},
  };
  for (const auto& c : cases) {
    Reopens reopens;
    const auto now = Reopens::Clock::now();
    for (const auto& [from, times] : c.noted)
      for (int i = 0; i < std::abs(times); ++i) times > 0 ? reopens.note(from, now) : reopens.note_let_in(from, now);
    FairShares shares({.places = 6, .per_address = 2, .per_network = 3});
    for (std::uint64_t i = 0; i < c.takes.size(); ++i)
      EXPECT_EQ(shares.take(i, c.takes[i].from, &reopens, now), c.takes[i].displaced) << c.name << ", holder " << i;
  }
  FairShares shares({.places = 2, .per_address = 2, .per_network = 2});
  EXPECT_EQ(shares.take(0, v4("10.0.0.1")), std::nullopt);
  EXPECT_EQ(shares.take(1, v4("10.0.0.1")), std::nullopt);
  EXPECT_TRUE(shares.give_back(0));
  EXPECT_FALSE(shares.give_back(0)) << "given back once";
  EXPECT_EQ(shares.take(2, v4("10.0.0.1")), std::nullopt) << "its place is free again";
  EXPECT_EQ(shares.take(3, v4("10.0.0.1")), 1u);
  EXPECT_FALSE(shares.give_back(1)) << "a holder whose place went to another has none to give";
  EXPECT_EQ(shares.size(), 2u);

  // A network whose connections keep ending before they got anywhere loses
  // its places first, for as long as it keeps at it.
  Reopens reopens;
  const auto now = Reopens::Clock::now();
  for (int i = 0; i < 8; ++i) reopens.note(v4("10.0.9.1"), now);
  EXPECT_TRUE(reopens.reopening(v4("10.0.9.7"), now));
  EXPECT_FALSE(reopens.reopening(v4("10.0.8.1"), now));
  FairShares full({.places = 3, .per_address = 3, .per_network = 3});
  EXPECT_EQ(full.take(0, v4("10.0.8.1"), &reopens, now), std::nullopt);
  EXPECT_EQ(full.take(1, v4("10.0.9.1"), &reopens, now), std::nullopt);
  EXPECT_EQ(full.take(2, v4("10.0.8.2"), &reopens, now), std::nullopt);
  EXPECT_EQ(full.take(3, v4("10.0.7.1"), &reopens, now), 1u) << "not the oldest, nor the fullest network";
  EXPECT_EQ(full.size(), 3u);
  EXPECT_FALSE(reopens.reopening(v4("10.0.9.1"), now + 2 * Reopens::window)) << "it stopped";
}

// Which sources count as reopening: a network, and an IPv6 site (/48) whose
// /64s together end connections unfinished, each of them too rarely to
// count; a kind of network that overflows the count leaves the others
// counted.
TEST(RelayServer, ReopeningIsCountedByNetworkAndBySite) {
  const auto v4 = [](std::string ip) { return place_source(must(SocketAddr::parse(ip + ":1"))); };
  const auto v6 = [](std::string ip) { return place_source(must(SocketAddr::parse("[" + ip + "]:1"))); };
  const auto now = Reopens::Clock::now();
  Reopens reopens;
  for (int i = 0; i < 8; ++i) reopens.note(v6(fmt::format("2001:db8:1:{:x}::1", i)), now);
  EXPECT_TRUE(reopens.reopening(v6("2001:db8:1:ff::1"), now)) << "another /64 of the site";
  EXPECT_FALSE(reopens.reopening(v6("2001:db8:2::1"), now)) << "another site";
  const auto one_64 = reopens.standing(v6("2001:db8:1:3::9"), now);
  EXPECT_EQ(one_64.network, 1);
  EXPECT_EQ(one_64.site, 8);
  EXPECT_EQ(reopens.standing(v4("10.0.0.1"), now), Standing{}) << "quiet";

  // Connections let in count against those that ended unfinished: a network
  // whose devices get in, an office's behind its NAT, is no flood, and one
  // that only had devices let in stands better than a quiet one.
  for (int i = 0; i < 12; ++i) reopens.note(v4("10.0.3.1"), now);
  for (int i = 0; i < 6; ++i) reopens.note_let_in(v4("10.0.3.2"), now);
  EXPECT_FALSE(reopens.reopening(v4("10.0.3.9"), now));
  EXPECT_EQ(reopens.standing(v4("10.0.3.9"), now).network, 6);
  for (int i = 0; i < 3; ++i) reopens.note_let_in(v4("10.0.4.1"), now);
  EXPECT_LT(reopens.standing(v4("10.0.4.1"), now), Standing{});

  // More IPv6 /64s than are counted, and then an IPv4 network and a site
  // whose /64s are not counted any more that reopen: both still count.
  for (std::size_t i = 0; i < Reopens::max_networks; ++i)
    reopens.note(v6(fmt::format("2001:db9:{:x}:{:x}::1", i / 256, i % 256)), now);
  for (int i = 0; i < 8; ++i) {
    reopens.note(v4("10.0.1.1"), now);
    reopens.note(v6(fmt::format("2001:dba:0:{:x}::1", i)), now);
  }
  EXPECT_TRUE(reopens.reopening(v4("10.0.1.2"), now));
  EXPECT_TRUE(reopens.reopening(v6("2001:dba::1"), now));
  EXPECT_FALSE(reopens.reopening(v4("10.0.2.1"), now));
}

// Turns to start TLS handshakes: a burst, then as many a second as the
// limit; a waiting connection whose sources ended fewer connections
// unfinished goes first, and those that keep reopening go last, at a rate of
// their own.
TEST(RelayServer, HandshakeTurnsGoToTheBestStandingFirst) {
  using namespace std::chrono_literals;
  HandshakeTurns turns({.per_sec = 10, .burst = 2, .reopeners_per_sec = 1});
  const auto t0 = HandshakeTurns::Clock::now();
  const Standing quiet, flooding{false, 3, 3}, reopening{true, 9, 9};
  using Due = std::vector<std::uint64_t>;
  turns.join(1, quiet);
  EXPECT_EQ(turns.due(t0), Due{1});
  turns.join(2, quiet);
  turns.join(3, quiet);
  EXPECT_EQ(turns.due(t0), Due{2}) << "the burst is spent";
  EXPECT_EQ(turns.next_due(t0), t0 + 100ms);
  turns.join(4, reopening);
  turns.join(5, flooding);
  turns.join(6, quiet);
  EXPECT_EQ(turns.due(t0 + 99ms), Due{});
  EXPECT_EQ(turns.due(t0 + 100ms), Due{3});
  EXPECT_EQ(turns.due(t0 + 200ms), Due{6}) << "before those that came first but stand worse";
  EXPECT_EQ(turns.due(t0 + 300ms), Due{5});
  EXPECT_EQ(turns.due(t0 + 400ms), Due{4});
  turns.join(7, reopening);
  EXPECT_EQ(turns.due(t0 + 500ms), Due{}) << "one turn a second for those that keep reopening";
  EXPECT_EQ(turns.next_due(t0 + 500ms), t0 + 1400ms);
  EXPECT_TRUE(turns.leave(7));
  EXPECT_FALSE(turns.leave(7));
  EXPECT_EQ(turns.next_due(t0 + 500ms), std::nullopt);
  EXPECT_EQ(turns.due(t0 + 10s), Due{});
  for (std::uint64_t i = 10; i < 14; ++i) turns.join(i, quiet);
  EXPECT_EQ(turns.due(t0 + 10s), (Due{10, 11})) << "no more than the burst after a quiet time";
}

// Handshakes of one address and one network beyond their shares: they wait
// aside until one of their source's ends, then go into line in the order
// they came, before those that came later; sources not told apart have no
// bound of their own.
TEST(RelayServer, HandshakesOfOneSourceBeyondItsShareWaitAside) {
  const auto v4 = [](const char* ip) { return place_source(must(SocketAddr::parse(std::string(ip) + ":1"))); };
  HandshakeTurns turns({.per_sec = 100, .burst = 100, .reopeners_per_sec = 1, .per_address = 2, .per_network = 3});
  const auto t0 = HandshakeTurns::Clock::now();
  const Standing quiet;
  using Due = std::vector<std::uint64_t>;
  const auto office = v4("10.0.0.1"), neighbour = v4("10.0.0.2"), elsewhere = v4("10.0.1.1");
  for (std::uint64_t i = 1; i <= 4; ++i) turns.join(i, quiet, office);
  turns.join(5, quiet, neighbour);
  turns.join(6, quiet, neighbour);
  turns.join(7, quiet, elsewhere);
  EXPECT_EQ(turns.due(t0), (Due{1, 2, 5, 7})) << "two of the address, three of its network";
  EXPECT_EQ(turns.waiting(), 3u) << "3, 4 and 6 aside";
  EXPECT_TRUE(turns.leave(1)) << "its handshake is done";
  turns.join(8, quiet, elsewhere);
  EXPECT_EQ(turns.due(t0), (Due{3, 8})) << "the first aside, in the order it came";
  EXPECT_TRUE(turns.leave(4)) << "it left while aside";
  EXPECT_TRUE(turns.leave(5));
  EXPECT_EQ(turns.due(t0), Due{6}) << "its network has room again";
  EXPECT_EQ(turns.waiting(), 0u);
  for (std::uint64_t i = 10; i < 14; ++i) turns.join(i, quiet);
  EXPECT_EQ(turns.due(t0), (Due{10, 11, 12, 13}));
  EXPECT_FALSE(turns.leave(99));
}

// A device of the test's own from the address `source`: the relay's answer
// to its upgrade and hello, its welcome or why not (the body of a refusal),
// and its socket, on which the relay's frames go on arriving.
struct RawDevice {
  asio::ip::tcp::socket sock;
  std::string refusal;  // empty: it is in
};
Task<RawDevice> raw_device(asio::any_io_executor ex, std::uint16_t port, std::string_view source) {
  RawDevice out{asio::ip::tcp::socket(ex), {}};
  auto& sock = out.sock;
  sock.open(asio::ip::tcp::v4());
  sock.bind({asio::ip::make_address(std::string(source)), 0});
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  const std::string req =
      "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: quorvel-relay/1\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    co_await asio::async_read(sock, asio::buffer(&c, 1), asio::use_awaitable);
    head += c;
  }
  if (!head.starts_with("HTTP/1.1 101")) {
    for (;;) {
      auto [ec, n] = co_await asio::async_read(sock, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      out.refusal += c;
    }
    co_return out;
  }
  std::array<std::uint8_t, 36> challenge_frame;
  co_await asio::async_read(sock, asio::buffer(challenge_frame), asio::use_awaitable);
  Challenge challenge;
  std::copy(challenge_frame.begin() + 4, challenge_frame.end(), challenge.begin());
  const auto hello = make_hello(SecretKey::generate(), challenge);
  co_await asio::async_write(sock, asio::buffer(make_frame(FrameKind::hello, hello)), asio::use_awaitable);
  std::array<std::uint8_t, 4> welcome;
  co_await asio::async_read(sock, asio::buffer(welcome), asio::use_awaitable);
  if (welcome[0] != static_cast<std::uint8_t>(FrameKind::welcome)) out.refusal = "no welcome";
  std::vector<std::uint8_t> token((welcome[1] << 16) | (welcome[2] << 8) | welcome[3]);
  co_await asio::async_read(sock, asio::buffer(token), asio::use_awaitable);
  co_return out;
}

// The reason in the closing frame that the relay sends a device next,
// skipping any other frames; empty when the connection ends without one.
Task<std::string> closing_reason(asio::ip::tcp::socket& sock) {
  for (;;) {
    std::array<std::uint8_t, 4> header;
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "";
    std::string payload((header[1] << 16) | (header[2] << 8) | header[3], '\0');
    auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return "";
    if (header[0] == static_cast<std::uint8_t>(FrameKind::closing)) co_return payload;
  }
}

// Devices from one address fill the relay; then devices of other networks
// (/24s) come. A newcomer takes the place of the oldest device of the
// network that holds the most, which is told why, as long as that network
// holds more than the newcomer's would with it; once every network holds as
// many, the next is refused.
TEST(RelayServer, AFullRelayIsSharedFairlyByNetwork) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto config = loopback_config();
    config.limits.max_devices = 4;
    auto server = must(RelayServer::start(ex, config));
    const auto port = server->http_addr().port();
    std::vector<RawDevice> office;
    for (int i = 0; i < 4; ++i) {
      office.push_back(co_await raw_device(ex, port, "127.0.0.2"));
      EXPECT_EQ(office.back().refusal, "") << i;
    }
    const struct {
      const char* source;
      std::string refusal;
      int office_device_closed;  // -1: none
    } comers[] = {
        {"127.0.1.2", "", 0},
        {"127.0.0.3", "this relay is full for devices from your network", -1},
        {"127.0.2.2", "", 1},
        {"127.0.3.2", "", 2},
        {"127.0.4.2", "this relay is full", -1},
        {"127.0.1.3", "this relay is full for devices from your network", -1},
    };
    std::vector<RawDevice> others;
    for (const auto& c : comers) {
      others.push_back(co_await raw_device(ex, port, c.source));
      EXPECT_EQ(others.back().refusal, c.refusal) << c.source;
      if (c.office_device_closed >= 0) {
        EXPECT_EQ(co_await closing_reason(office[c.office_device_closed].sock),
                  "this relay is full, and the place went to a device of a network that has fewer here")
            << c.source;
      }
    }
    EXPECT_EQ(server->stats().devices, 4u);
    must(co_await server->stop());
  });
}

TEST(RelayServer, RequestsItCannotReadAreAnsweredBeforeItCloses) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto server = must(RelayServer::start(ex, loopback_config()));
    const auto port = server->http_addr().port();
    const struct {
      std::string request;
      std::string status;
    } cases[] = {
        {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nno colon in this line\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(max_request_head_bytes, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {plain_get, "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
      const auto answer = co_await ask_http(ex, port, c.request);
      EXPECT_TRUE(answer.starts_with(c.status)) << c.request.substr(0, 40) << ": " << answer;
    }
    must(co_await server->stop());
  });
}

}  // namespace
}  // namespace quorvel::p2p::relay
