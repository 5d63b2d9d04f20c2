#include "p2p/portmap/port_mapper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/tests/programs.hpp"
#include "p2p/relays.hpp"
#include "p2p/tests/harness.hpp"

extern char** environ;


// Debian's libminiupnpc reads the numbers of an HTTP answer with strtol on a
// buffer that has no terminating NUL, which the sanitizer's strtol check
// reports as a read past the buffer inside the library. Its string checks are
// off for this test program only.
extern "C" const char* __asan_default_options() { return "replace_str=0"; }

namespace quorvel::p2p::portmap {
namespace {

using namespace std::chrono_literals;

std::string run_out(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A device namespace "dev" behind a router namespace "rt" that runs the
// gateway daemon with nftables; the device's LAN is 192.168.77.0/24 and the
// router's external address 11.0.0.1. Without a router the device has a
// LAN address and no route out. While the lab lives, the calling thread is
// inside the device namespace (threads it starts inherit it).
class Lab {
 public:
  static constexpr const char* kExternal = "11.0.0.1";

  explicit Lab(bool with_router) {
    quorvel::testing::require_program("ip", "iproute2");
    if (with_router) {
      quorvel::testing::require_program("nft", "nftables");
      quorvel::testing::require_program("miniupnpd", "miniupnpd");
    }
    const auto id = std::to_string(getpid());
    dev_ = "qvpm-dev-" + id;
    rt_ = "qvpm-rt-" + id;
    dir_ = std::filesystem::temp_directory_path() / ("qvpm-" + id);
    std::filesystem::create_directories(dir_);
    ok_ = sh("ip netns add " + dev_) && sh("ip -n " + dev_ + " link set lo up");
    if (with_router) {
      ok_ = ok_ && sh("ip netns add " + rt_) &&
            sh(fmt::format("ip -n {} link add in0 type veth peer name lan0 netns {}", rt_, dev_)) &&
            sh("ip -n " + rt_ + " link add ext0 type veth peer name ext1") &&
            sh("ip -n " + rt_ + " link set ext1 up") &&
            sh("ip -n " + rt_ + " addr add 192.168.77.1/24 dev in0") &&
            sh(fmt::format("ip -n {} addr add {}/24 dev ext0", rt_, kExternal)) &&
            sh("ip -n " + rt_ + " link set lo up") && sh("ip -n " + rt_ + " link set in0 up") &&
            sh("ip -n " + rt_ + " link set ext0 up") && sh("ip -n " + rt_ + " route add default via 11.0.0.254") &&
            sh("ip -n " + dev_ + " addr add 192.168.77.2/24 dev lan0") &&
            sh("ip -n " + dev_ + " link set lan0 up") &&
            sh("ip -n " + dev_ + " route add default via 192.168.77.1") && write_router_files() &&
            sh(fmt::format("ip netns exec {} nft -f {}", rt_, (dir_ / "rules.nft").string())) && start_daemon();
    } else {
      ok_ = ok_ && sh("ip -n " + dev_ + " link add lan0 type veth peer name lan1") &&
            sh("ip -n " + dev_ + " addr add 192.168.77.2/24 dev lan0") && sh("ip -n " + dev_ + " link set lan0 up");
    }
    ok_ = ok_ && enter();
  }

  ~Lab() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (daemon_ > 0) {
      // The daemon sometimes lingers after SIGTERM; the lab is gone anyway.
      kill(daemon_, SIGTERM);
      for (int i = 0; i < 20 && waitpid(daemon_, nullptr, WNOHANG) == 0; ++i) usleep(50'000);
      if (kill(daemon_, SIGKILL) == 0) waitpid(daemon_, nullptr, 0);
    }
    sh("ip netns del " + dev_ + " 2>/dev/null");
    sh("ip netns del " + rt_ + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  // The router's port forwards as nftables lists them.
  std::string forwards() const {
    return run_out(fmt::format("ip netns exec {} nft list chain inet filter prerouting_miniupnpd 2>&1", rt_));
  }

 private:
  static bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

  bool write_router_files() {
    std::ofstream rules(dir_ / "rules.nft");
    rules << "table inet filter {\n"
             "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump miniupnpd\n  }\n"
             "  chain miniupnpd {\n  }\n"
             "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
             "    jump prerouting_miniupnpd\n  }\n"
             "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
             "    oifname \"ext0\" masquerade\n    jump postrouting_miniupnpd\n  }\n"
             "  chain prerouting_miniupnpd {\n  }\n"
             "  chain postrouting_miniupnpd {\n  }\n"
             "}\n";
    std::ofstream conf(dir_ / "miniupnpd.conf");
    conf << "ext_ifname=ext0\nlistening_ip=in0\nport=0\nenable_upnp=yes\nenable_natpmp=yes\nipv6_disable=yes\n"
            "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
            "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    return rules.good() && conf.good();
  }

  bool start_daemon() {
    const std::string conf = (dir_ / "miniupnpd.conf").string();
    const std::string pid = (dir_ / "miniupnpd.pid").string();
    const std::string log = (dir_ / "miniupnpd.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args{"ip", "netns", "exec", rt_, "miniupnpd", "-d", "-f", conf, "-P", pid};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = posix_spawnp(&daemon_, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0;
  }

  bool enter() {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/var/run/netns/" + dev_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return entered;
  }

  std::string dev_, rt_;
  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  int home_ = -1;
  bool ok_ = false;
};

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces"

// The daemon needs a moment after start; a mapping that never comes still
// ends the loop.
Result<Mapping> map_when_ready(MapProtocol protocol, std::uint16_t port) {
  Result<Mapping> m = fail("not tried");
  for (int i = 0; i < 40 && !m; ++i) {
    m = map_once(protocol, port, std::chrono::seconds(600), 1000ms);
    if (!m) std::this_thread::sleep_for(250ms);
  }
  return m;
}

TEST(PortMapperNetwork, EachProtocolMapsAndUnmaps) {
  REQUIRE_ROOT();
  Lab lab(true);
  ASSERT_TRUE(lab.ok());
  const struct {
    MapProtocol protocol;
    std::uint16_t port;
  } cases[] = {{MapProtocol::upnp, 40001}, {MapProtocol::natpmp, 40002}, {MapProtocol::pcp, 40003}};
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol_name(c.protocol));
    auto m = map_when_ready(c.protocol, c.port);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->protocol, c.protocol);
    ASSERT_TRUE(m->external.is_v4());
    EXPECT_EQ(m->external.text().substr(0, m->external.text().find(':')), Lab::kExternal);
    EXPECT_GT(m->lifetime.count(), 0);
    const std::string forward = fmt::format("dport {}", m->external.port());
    EXPECT_NE(lab.forwards().find(forward), std::string::npos) << lab.forwards();

    // Renewing keeps the same public port.
    auto again = map_once(c.protocol, c.port, std::chrono::seconds(600), 1000ms, &*m);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->external, m->external);

    unmap_once(*m, c.port, 1000ms);
    EXPECT_EQ(lab.forwards().find(forward), std::string::npos) << lab.forwards();
  }
}

TEST(PortMapperNetwork, MapperPublishesAndRemovesOnStop) {
  REQUIRE_ROOT();
  Lab lab(true);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(map_when_ready(MapProtocol::upnp, 40010));  // the daemon is up (this port stays mapped)
  PortMapper mapper(40011, PortMapperOptions{.attempt_timeout = 1000ms});
  mapper.start();
  std::optional<Mapping> got;
  for (int i = 0; i < 200 && !got; ++i) {
    got = mapper.mapping().get();
    if (!got) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->protocol, MapProtocol::upnp);  // the first protocol tried
  const std::string forward = fmt::format("dport {}", got->external.port());
  EXPECT_NE(lab.forwards().find(forward), std::string::npos);
  mapper.stop();
  EXPECT_EQ(lab.forwards().find(forward), std::string::npos) << lab.forwards();
  EXPECT_FALSE(mapper.mapping().get());
  EXPECT_TRUE(mapper.mapping().closed());
}

// A mapping the router lost (rebooted, expired) comes back with the next
// renewal, under the same public address.
TEST(PortMapperNetwork, RenewalRestoresLostMapping) {
  REQUIRE_ROOT();
  Lab lab(true);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(map_when_ready(MapProtocol::upnp, 40030));
  PortMapper mapper(40031, PortMapperOptions{.lifetime = std::chrono::seconds(2), .attempt_timeout = 1000ms});
  mapper.start();
  std::optional<Mapping> got;
  for (int i = 0; i < 200 && !got; ++i) {
    got = mapper.mapping().get();
    if (!got) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(got);
  const std::string forward = fmt::format("dport {}", got->external.port());
  const auto version = mapper.mapping().version();
  unmap_once(*got, 40031, 1000ms);
  ASSERT_EQ(lab.forwards().find(forward), std::string::npos);
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    back = lab.forwards().find(forward) != std::string::npos;
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back) << lab.forwards();
  EXPECT_EQ(mapper.mapping().version(), version);  // same address: readers are not woken
  mapper.stop();
}

TEST(PortMapperNetwork, TheEndpointShowsItsMappedAddressAsPortMapped) {
  REQUIRE_ROOT();
  Lab lab(true);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(map_when_ready(MapProtocol::upnp, 40040));
  std::string forward;
  // The run time's threads start here, inside the device's namespace.
  testing::run([&](auto ex) -> Task<void> {
    EndpointOptions o;
    o.bind = testing::must(SocketAddr::parse("0.0.0.0:0"));
    o.port_mapper = endpoint_port_mapping(PortMapperOptions{.attempt_timeout = 1000ms});
    auto ep = testing::must(Endpoint::bind(ex, SecretKey::generate(), {}, o));
    auto own = ep->own_addresses();
    while (portmapped_ipv4_addrs(own.direct).empty()) own = testing::must(co_await ep->next_own_addresses(own.version));
    EXPECT_EQ(portmapped_ipv4_addrs(own.direct), std::vector<proto::IpAddr>{*proto::IpAddr::parse(Lab::kExternal)});
    bool local = false;
    for (const auto& d : own.direct) {
      if (d.kind == AddrKind::portmapped) forward = fmt::format("dport {}", d.addr.port());
      local |= d.kind == AddrKind::local && d.addr.text() == fmt::format("192.168.77.2:{}", ep->local_addr().port());
    }
    EXPECT_TRUE(local);
    EXPECT_NE(lab.forwards().find(forward), std::string::npos) << lab.forwards();
    co_await ep->close();
  });
  // The mapping goes with the endpoint.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = lab.forwards().find(forward) == std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << lab.forwards();
}

// Without a default route there is no gateway to ask: each protocol says so
// in its result, and nothing of the libraries' own reaches standard error
// (the program's log).
TEST(PortMapperNetwork, NoGatewayReportsNothing) {
  REQUIRE_ROOT();
  Lab lab(false);
  ASSERT_TRUE(lab.ok());
  ::testing::internal::CaptureStderr();
  for (MapProtocol p : {MapProtocol::upnp, MapProtocol::natpmp, MapProtocol::pcp}) {
    auto m = map_once(p, 40020, std::chrono::seconds(600), 300ms);
    ASSERT_FALSE(m) << protocol_name(p);
    EXPECT_EQ(m.error().message().rfind(protocol_name(p), 0), 0u) << m.error().message();
  }
  PortMapper mapper(40021, PortMapperOptions{.attempt_timeout = 300ms});
  mapper.start();
  mapper.stop();
  EXPECT_FALSE(mapper.mapping().get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PcpPackets, RequestLayoutAndAnswerChecks) {
  const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  in_addr client{};
  inet_pton(AF_INET, "192.168.77.2", &client);
  const auto req = pcp_map_request(client, 0x1234, 0x5678, 600, nonce);
  EXPECT_EQ(req[0], 2);
  EXPECT_EQ(req[1], 1);
  EXPECT_EQ((req[4] << 24 | req[5] << 16 | req[6] << 8 | req[7]), 600);
  EXPECT_EQ(req[18], 0xff);
  EXPECT_EQ(req[19], 0xff);
  EXPECT_EQ(req[20], 192);
  EXPECT_EQ(req[23], 2);
  EXPECT_EQ(req[36], 17);
  EXPECT_EQ(req[40], 0x12);
  EXPECT_EQ(req[43], 0x78);

  // A well-formed answer made from the request, then broken one field at a time.
  auto answer = req;
  answer[1] = 0x81;
  answer[42] = 0x9a;
  answer[43] = 0xbc;
  std::array<std::uint8_t, 4> ext{11, 0, 0, 1};
  std::copy(ext.begin(), ext.end(), answer.begin() + 56);
  auto ok = pcp_map_response(answer.data(), answer.size(), 0x1234, nonce);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->external.text(), "11.0.0.1:39612");
  EXPECT_EQ(ok->lifetime.count(), 600);
  EXPECT_EQ(ok->nonce, nonce);

  const struct {
    std::size_t at;
    std::uint8_t value;
  } broken[] = {{0, 1}, {1, 0x01}, {3, 2 /* not authorised */}, {24, 0xee /* nonce */}, {36, 6 /* TCP */},
                {41, 0x35 /* port */}, {54, 0}};
  for (const auto& b : broken) {
    auto bad = answer;
    bad[b.at] = b.value;
    EXPECT_FALSE(pcp_map_response(bad.data(), bad.size(), 0x1234, nonce)) << "byte " << b.at;
  }
  EXPECT_FALSE(pcp_map_response(answer.data(), answer.size() - 1, 0x1234, nonce));
}

}  // namespace
}  // namespace quorvel::p2p::portmap
