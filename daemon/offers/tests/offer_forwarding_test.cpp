// A machine forwards only what it offers and an admin approved, in network
// namespaces: `quorveld run` as the machine with its LAN and its uplink, a
// computer of the world whose kernel traffic crosses the machine's
// forwarder, and the machine's administrator running `quorveld exit` and
// `quorveld subnet` while it serves. Approved and not offered: nothing
// passes. Both: the computer reaches the LAN's host and the internet
// behind the machine. Withdrawn: that ends within
// the few seconds the running daemon takes to notice. Needs root.

#include <chrono>
#include <sstream>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/offers/offer_sync.hpp"
#include "daemon/packets/tests/gateway_rig.hpp"

namespace quorvel::daemon::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces and tun devices"

// A change of an offer reaches the forwarder within the watch's 2 seconds
// and one derivation; the rest is the computer's own try.
constexpr auto withdrawal_bound = std::chrono::seconds(10);

// Tries `ask` (on the blocking pool) every 100 ms until it says yes; how
// long that took, or none after a minute.
Task<std::optional<milliseconds>> time_until(const std::function<bool()>& ask) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (co_await run_blocking(ask))
      co_return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (std::chrono::steady_clock::now() - start > test_guard) co_return std::nullopt;
    co_await sleep_ms(100);
  }
}

// A TCP conversation from the computer's namespace that stays open, so
// that a withdrawal has one to end; -1 when it does not connect.
int open_conversation(p2p::testing::NsThread& ns, const std::string& address, std::uint16_t port) {
  return ns.call([&] {
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
}

// Whether the server at the other end still answers `text` upper-cased.
bool still_answers(int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string answer(text.size(), '\0');
  std::size_t at = 0;
  while (at < answer.size()) {
    const auto n = ::recv(fd, answer.data() + at, answer.size() - at, 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  for (auto& c : answer) c = static_cast<char>(std::tolower(c));
  return answer == text;
}

TEST(OfferForwarding, AMachineForwardsOnlyWhatItOffersAndAnAdminApproved) {
  NEEDS_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.helper.start()) << rig.helper.log();
  p2p::testing::NsThread in_lan(rig.lan);
  p2p::testing::NsThread in_internet(rig.internet);
  p2p::testing::NsThread in_computer(rig.computer);
  ASSERT_TRUE(rig.listen(serve_upper(in_lan, allowed_port, rig.servers)));
  ASSERT_TRUE(rig.listen(serve_http(in_internet, 8000, rig.servers)));
  ASSERT_TRUE(rig.listen(serve_upper(in_internet, allowed_port, rig.servers)));
  quorvel::testing::TempDir outputs;

  p2p::testing::InNamespace in_router(rig.router);
  ASSERT_TRUE(in_router.entered());
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    auto g = co_await serve_gateway(world, rig, {});
    const fs::path state = g.machine.device.state;
    // The machine's administrator, at its shell.
    // One command line, its words split at blanks.
    auto quorveld = [&](const std::string& line) {
      std::vector<std::string> args{"--state-dir", state.string()};
      std::istringstream words(line);
      for (std::string word; words >> word;) args.push_back(word);
      // The task runs after this returns: it keeps its own arguments.
      return run_blocking(
          [&outputs, args = std::move(args)] { return quorvel::testing::run(outputs.path(), args, {}, "quorveld"); });
    };
    const auto lan_answers = [&] { return ask_over_tcp(in_computer, allowed_port, "hi", 3).second == "HI"; };
    const auto internet_answers = [&] {
      return net::testing::command_output("ip netns exec " + rig.computer.name() +
                                          " curl -s -m 3 http://[2a0f:2::2]:8000/") == "hello from the internet";
    };

    // Offered, not approved: the control plane has the offer, and nothing
    // lets anybody use it.
    auto offered = co_await quorveld("exit offer");
    EXPECT_EQ(offered.status, 0) << offered.err;
    EXPECT_NE(offered.out.find("a running agent notices by itself"), std::string::npos) << offered.out;
    const bool known = co_await eventually([&] { return offer_file_there(state / "exit_known"); });
    EXPECT_TRUE(known) << g.machine.err();
    auto waiting = co_await quorveld("exit status");
    EXPECT_EQ(waiting.out,
              "offered, and not in use: the rules of the network are not signed (an admin can turn that on)\n");

    // The admin approves the exit and the LAN; the machine offers only the
    // exit, so the internet answers and the LAN does not.
    const bool approved = co_await approve_gateway(world, g, true);
    CO_ASSERT_TRUE(approved);
    co_await link_computer(rig, g, "default");
    CO_ASSERT_TRUE(g.conn != nullptr);
    const auto through = co_await time_until(internet_answers);
    EXPECT_TRUE(through) << g.machine.err();
    const bool unoffered = co_await run_blocking(lan_answers);
    EXPECT_FALSE(unoffered) << "an approved subnet that is not offered is forwarded";
    auto status = co_await quorveld("exit status");
    EXPECT_EQ(status.out, "offered and approved: devices that a rule names leave through it\n");

    // Offered as well: the LAN's host answers.
    auto lan_offered = co_await quorveld("subnet offer fd77:1::/64");
    EXPECT_EQ(lan_offered.status, 0) << lan_offered.err;
    const auto reached = co_await time_until(lan_answers);
    EXPECT_TRUE(reached) << g.machine.err();
    const bool sent = co_await eventually([&] { return offer_file_there(state / "subnet_refused"); });
    EXPECT_TRUE(sent);
    auto listed = co_await quorveld("subnet list");
    EXPECT_EQ(listed.out, "fd77:1::/64           approved\n");

    // Withdrawn, each in turn: what it carried ends, running conversations
    // too, and the rest goes on.
    const int through_exit =
        co_await run_blocking([&] { return open_conversation(in_computer, "2a0f:2::2", allowed_port); });
    const int to_lan =
        co_await run_blocking([&] { return open_conversation(in_computer, host_address, allowed_port); });
    const bool exit_first = co_await run_blocking([&] { return still_answers(through_exit, "one"); });
    const bool lan_first = co_await run_blocking([&] { return still_answers(to_lan, "one"); });
    EXPECT_TRUE(exit_first && lan_first);
    auto exit_gone = co_await quorveld("exit withdraw");
    EXPECT_EQ(exit_gone.status, 0) << exit_gone.err;
    const auto exit_ended = co_await time_until([&] { return !internet_answers(); });
    CO_ASSERT_TRUE(exit_ended.has_value());
    EXPECT_LT(*exit_ended, withdrawal_bound);
    std::printf("the exit's forwarding ended %lld ms after its withdrawal\n",
                static_cast<long long>(exit_ended->count()));
    const bool exit_second = co_await run_blocking([&] { return still_answers(through_exit, "two"); });
    EXPECT_FALSE(exit_second) << "a conversation through the withdrawn exit goes on";
    const bool lan_second = co_await run_blocking([&] { return still_answers(to_lan, "two"); });
    EXPECT_TRUE(lan_second) << g.machine.err();
    const bool forgotten = co_await eventually([&] { return !offer_file_there(state / "exit_known"); });
    EXPECT_TRUE(forgotten);

    auto lan_gone = co_await quorveld("subnet withdraw fd77:1::/64");
    EXPECT_EQ(lan_gone.status, 0) << lan_gone.err;
    // The host serves one conversation at a time: the running one ends
    // first, then a new one is refused.
    const auto lan_ended = co_await time_until([&] { return !still_answers(to_lan, "three"); });
    CO_ASSERT_TRUE(lan_ended.has_value());
    EXPECT_LT(*lan_ended, withdrawal_bound);
    std::printf("the LAN's forwarding ended %lld ms after its withdrawal\n",
                static_cast<long long>(lan_ended->count()));
    const bool lan_after = co_await run_blocking(lan_answers);
    EXPECT_FALSE(lan_after) << "the withdrawn subnet is still forwarded";
    const bool told = co_await eventually([&] { return !offer_file_there(state / "subnet_refused"); });
    EXPECT_TRUE(told);
    if (through_exit >= 0) ::close(through_exit);
    if (to_lan >= 0) ::close(to_lan);

    g.conn->close(0, "done");
    const int stopped = co_await g.machine.stop();
    EXPECT_EQ(stopped, 0) << g.machine.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
