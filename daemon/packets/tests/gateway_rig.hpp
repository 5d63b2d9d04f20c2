#pragma once
// A machine of the test world that offers a subnet and may be an exit,
// with the namespaces around it, and a computer whose link to it carries
// the kernel's own traffic from a tun device. Shared by the forwarding tests
// and the forwarding benchmark. Needs root.
//
//   computer (fwdc)  tun qvb0, the computer's private IPv6 address; its
//                    packets travel on the computer's quorvel/ip/1 link
//   router (fwdr)    quorveld run, the world, lan0 fd77:1::1, up0 2a0f:1::1
//   lan (fwdh)       the subnet's host, fd77:1::2
//   isp (fwdi)       2a0f:1::2, routes to the internet
//   internet (fwdn)  2a0f:2::2

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <thread>

#include "base/runtime.hpp"
#include "control/world/subnet_rules.hpp"
#include "daemon/offers/subnet_offers.hpp"
#include "daemon/state_files.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "ip/link_datagram.hpp"
#include "ip/tests/tun_peer.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/peer_proof.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/next_version.hpp"
#include "net/tests/helper_world.hpp"
#include "p2p/datagram_batch.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::daemon::testing {

using net::testing::HelperWorld;
using quorvel::testing::must;
using quorvel::testing::run;

inline constexpr std::uint16_t allowed_port = 8080;
inline constexpr std::uint16_t other_port = 9090;
inline const std::string host_address = "fd77:1::2";

inline std::string tunnel_v6(const HelperWorld& helper) {
  const std::string out = helper.in_ns("ip -6 -o addr show dev quorvel0 scope global");
  const auto at = out.find("inet6 ");
  if (at == std::string::npos) return {};
  const auto start = at + 6;
  return out.substr(start, out.find('/', start) - start);
}

// The network's prefix (from another machine's address) and the id.
inline std::string private_address_of(const std::string& other, const proto::EndpointId& id) {
  auto octets = proto::IpAddr::parse(other)->v6_octets();
  for (std::size_t i = 6; i < 16; ++i) octets[i] = id[i - 6];
  return proto::IpAddr::v6(octets).to_string();
}

// The computer's end: a tun device in its namespace whose packets travel on
// the computer's link to the machine, and the link's packets back into it.
class TunBridge {
 public:
  TunBridge(const p2p::testing::Netns& ns, std::shared_ptr<p2p::Connection> conn)
      : conn_(std::move(conn)), tun_(std::make_shared<Tun>()) {
    p2p::testing::NsThread in(ns);
    tun_->fd = in.call([] { return quorvel::ip::testing::open_tun("qvb0"); });
    if (tun_->fd < 0) throw std::runtime_error("cannot open a tun device");
    reader_ = std::thread([this] { carry_out(); });
  }
  ~TunBridge() {
    stopping_ = true;
    reader_.join();
  }
  // Link -> tun, until the connection ends; it holds what it uses, so it
  // may outlive the bridge.
  Task<void> carry_in() { return carry_in(conn_, tun_); }

 private:
  struct Tun {
    int fd = -1;
    ~Tun() {
      if (fd >= 0) ::close(fd);
    }
  };
  static Task<void> carry_in(std::shared_ptr<p2p::Connection> conn, std::shared_ptr<Tun> tun) {
    quorvel::ip::HalfJoiner joiner;
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (;;) {
      datagrams.clear();
      auto read = co_await p2p::read_datagrams(*conn, datagrams);
      if (!read) co_return;
      for (const auto& datagram : datagrams)
        if (auto packet = joiner.take(datagram)) (void)!::write(tun->fd, packet->data(), packet->size());
    }
  }
  void carry_out() {
    std::vector<std::uint8_t> buffer(65536);
    std::uint16_t half = 0;
    while (!stopping_) {
      pollfd p{tun_->fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (;;) {
        const auto n = ::read(tun_->fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        auto max = conn_->max_datagram_size();
        if (!max) continue;
        const std::span packet(buffer.data(), static_cast<std::size_t>(n));
        // A packet that goes whole is handed over as the connection's own buffer.
        if (auto whole = quorvel::ip::whole_link_datagram(packet, *max)) {
          (void)p2p::send_owned_datagram(*conn_, std::move(*whole));
          continue;
        }
        for (const auto& d : quorvel::ip::split_link_packet(packet, *max, [&] { return ++half; }))
          (void)conn_->send_datagram(d);
      }
    }
  }

  std::shared_ptr<p2p::Connection> conn_;
  std::shared_ptr<Tun> tun_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// A UDP socket on every address of a namespace that sends each datagram
// back upper-cased; -1 on failure.
inline int serve_udp_upper(p2p::testing::NsThread& ns, std::uint16_t port, std::vector<std::thread>& threads) {
  const int fd = ns.call([&] {
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  if (fd >= 0) {
    threads.emplace_back([fd] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_in6 from{};
        socklen_t length = sizeof from;
        const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
        (void)::sendto(fd, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  return fd;
}

// One datagram from the computer's namespace and the answer, "" when none
// comes within 5 seconds.
inline std::string ask_over_udp(p2p::testing::NsThread& ns, std::uint16_t port, const std::string& text) {
  return ns.call([&] {
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host_address.c_str(), &a.sin6_addr);
    std::string answer;
    if (::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
        static_cast<ssize_t>(text.size())) {
      std::vector<char> buf(65536);
      const auto n = ::recv(s, buf.data(), buf.size(), 0);
      if (n > 0) answer.assign(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(s);
    return answer;
  });
}

// A listening TCP socket on every address of a namespace; -1 on failure.
inline int listen_in(p2p::testing::NsThread& ns, std::uint16_t port) {
  return ns.call([&] {
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
}

// A TCP server in the host namespace that answers each connection with what
// it read, upper-cased, until the client closes.
inline int serve_upper(p2p::testing::NsThread& ns, std::uint16_t port, std::vector<std::thread>& threads) {
  const int fd = listen_in(ns, port);
  if (fd >= 0) {
    threads.emplace_back([fd] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> buf(65536);
        for (;;) {
          const auto n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
          if (::send(c, buf.data(), n, MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }
    });
  }
  return fd;
}

// A TCP server in the host namespace that takes one connection with a small
// receive buffer and reads it slowly, a little at a time, into `got`; once
// the client closes it answers with the number of bytes read.
inline int serve_slowly(p2p::testing::NsThread& ns, std::uint16_t port, std::vector<std::thread>& threads,
                        std::string& got) {
  const int fd = listen_in(ns, port);
  if (fd < 0) return fd;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  threads.emplace_back([fd, &got] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::vector<char> buf(1500);
    for (;;) {
      const auto n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::string count = std::to_string(got.size());
    (void)::send(c, count.data(), count.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  return fd;
}

// Connects from the computer's namespace, sends `text`, half-closes and
// reads the answer to its end; minus the errno when the connection failed.
// Each step may take `limit_secs`.
inline std::pair<int, std::string> ask_over_tcp(p2p::testing::NsThread& ns, std::uint16_t port,
                                                const std::string& text, int limit_secs = 15) {
  return ns.call([&]() -> std::pair<int, std::string> {
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{limit_secs, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host_address.c_str(), &a.sin6_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int error = errno;
      ::close(s);
      return {-error, {}};
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const auto n = ::send(s, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    std::string answer;
    std::vector<char> buf(65536);
    for (;;) {
      const auto n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      answer.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(s);
    return {0, answer};
  });
}

// An HTTP server of one answer, in a namespace.
inline int serve_http(p2p::testing::NsThread& ns, std::uint16_t port, std::vector<std::thread>& threads) {
  const int fd = listen_in(ns, port);
  if (fd >= 0) {
    threads.emplace_back([fd] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        std::vector<char> buf(4096);
        while (request.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          request.append(buf.data(), static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 23\r\n\r\nhello from the internet";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  return fd;
}

// The namespaces: the machine ("router") with its LAN (fd77:1::/64, a host
// at fd77:1::2) and its uplink (2a0f:1::/64) to a provider that routes to
// the internet (2a0f:2::/64, a web server at 2a0f:2::2); the computer's
// namespace holds only its tun device.
struct Rig {
  HelperWorld helper{"fwd"};
  p2p::testing::Netns router{"fwdr"};
  p2p::testing::Netns lan{"fwdh"};
  p2p::testing::Netns computer{"fwdc"};
  p2p::testing::Netns isp{"fwdi"};
  p2p::testing::Netns internet{"fwdn"};
  std::vector<std::thread> servers;
  std::vector<int> listeners;

  Rig() {
    p2p::testing::link(router, "lan0", "fd77:1::1/64 nodad", lan, "eth0", host_address + "/64 nodad");
    p2p::testing::link(router, "up0", "2a0f:1::1/64 nodad", isp, "down0", "2a0f:1::2/64 nodad");
    p2p::testing::link(isp, "up1", "2a0f:2::1/64 nodad", internet, "eth0", "2a0f:2::2/64 nodad");
    isp.sh("sysctl -qw net.ipv6.conf.all.forwarding=1");
    router.sh("ip -6 route add default via 2a0f:1::2");
    internet.sh("ip -6 route add default via 2a0f:2::1");
  }
  ~Rig() {
    for (int fd : listeners) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : servers) t.join();
    for (int fd : listeners) ::close(fd);
  }
  bool listen(int fd) {
    if (fd >= 0) listeners.push_back(fd);
    return fd >= 0;
  }
};

struct Gateway {
  ServedMachine machine;
  WorldDevice admin;
  std::shared_ptr<p2p::Connection> conn;
  std::unique_ptr<TunBridge> bridge;
};

// What the machine offers before it serves: its LAN and, with `exit`, to be
// an exit, in the files `quorveld subnet offer` and `exit offer` write.
inline void offer_gateway(const std::filesystem::path& state, bool exit) {
  if (!offer_subnet(state, must(proto::Subnet::parse(quorvel::testing::test_subnet))))
    throw std::runtime_error("could not offer the subnet");
  if (exit && !offer_exit(state)) throw std::runtime_error("could not offer the exit");
}

// Serves the machine beside the admin's app; `prepare` writes into the
// machine's state folder before it starts.
inline Task<Gateway> serve_gateway(World& world, Rig& rig,
                                   const std::function<void(const std::filesystem::path&)>& prepare) {
  world.add_person("alice@example.com", proto::Role::Admin, "Alice");
  Gateway g;
  g.admin = co_await world.join_app("alice@example.com", "alice-laptop");
  auto joined = co_await world.join_machine("gateway");
  std::vector<std::string> args{"--net-pipe", rig.helper.pipe().string()};
  g.machine = co_await serve_machine(world, joined, prepare, std::move(args));
  const bool online = co_await until_online(world, g.machine);
  EXPECT_TRUE(online) << g.machine.err();
  co_return g;
}

// The admin signs the first version of the rules: the machine's LAN
// approved, the computer may reach the allowed port there and, with
// `exit`, the machine approved as its exit.
inline Task<bool> approve_gateway(World& world, Gateway& g, bool exit) {
  const proto::TrustRequest propose =
      quorvel::testing::subnet_version(world, g.admin, g.machine.device, "alice-laptop", exit, allowed_port);
  auto asked = co_await mesh::ask_trust(g.admin.client, propose);
  const bool done = asked && std::holds_alternative<proto::trust_answer::Done>(*asked);
  EXPECT_TRUE(done);
  co_return done;
}

// Opens the computer's link, once the machine takes it, and routes `routes`
// of the computer's namespace into it. A failure of the test leaves `conn`
// empty.
inline Task<void> link_computer(Rig& rig, Gateway& g, const std::string& routes) {
  // The computer's private address: the network's prefix and its id.
  std::string gateway_v6;
  const bool up = co_await eventually([&] { return !(gateway_v6 = tunnel_v6(rig.helper)).empty(); });
  EXPECT_TRUE(up) << g.machine.err() << rig.helper.log();
  if (!up) co_return;
  const std::string laptop_v6 = private_address_of(gateway_v6, g.admin.id());
  const bool ruled = co_await eventually(
      [&] { return g.machine.err().find("rules of the network checked and applied") != std::string::npos; });
  EXPECT_TRUE(ruled) << g.machine.err();
  std::shared_ptr<p2p::Connection> conn;
  for (int attempt = 0; attempt < 50 && !conn; ++attempt) {
    auto dialled = co_await g.admin.endpoint->connect(g.machine.device.id(), "quorvel/ip/1");
    if (dialled) {
      auto proved = co_await mesh::prove_connection(g.admin.endpoint, *dialled);
      if (proved) {
        co_await sleep_ms(300);
        if (!(*dialled)->close_reason()) conn = *dialled;
      }
    }
    if (!conn) co_await sleep_ms(200);
  }
  if (!conn) {
    ADD_FAILURE() << "the machine does not take the computer's link: " << g.machine.err();
    co_return;
  }
  g.bridge = std::make_unique<TunBridge>(rig.computer, conn);
  rig.computer.sh("ip link set qvb0 mtu 1280 up && ip -6 addr add " + laptop_v6 +
                  "/128 dev qvb0 nodad && ip -6 route add " + routes + " dev qvb0 src " + laptop_v6);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, g.bridge->carry_in(), boost::asio::detached);
  g.conn = conn;
}

// Serves the machine offering its LAN (and, with `exit`, to be an exit),
// has the admin approve what it offers, and opens the computer's link.
inline Task<Gateway> open_gateway(World& world, Rig& rig, bool exit, const std::string& routes) {
  auto g = co_await serve_gateway(world, rig,
                                  [exit](const std::filesystem::path& state) { offer_gateway(state, exit); });
  if (co_await approve_gateway(world, g, exit)) co_await link_computer(rig, g, routes);
  co_return g;
}

}  // namespace quorvel::daemon::testing
