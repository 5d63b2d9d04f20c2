// The network server of `quorvel-net run`, as a process in a namespace of
// the test's own, with callers in processes of their own: the tunnel and its
// packets, who may be the network service, the version rules and refusals,
// the undo after a crash, and the kill switch. Needs root.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "crypto/encoding.hpp"
#include "ip/local.hpp"
#include "ip/net_pipe.hpp"
#include "ip/tests/connect_flood.hpp"
#include "net/server/outbox.hpp"
#include "net/tests/caller_process.hpp"
#include "net/tests/helper_world.hpp"

namespace quorvel::net {
namespace {

using testing::CallerProcess;
using testing::HelperWorld;
namespace cm = ip::caller_message;

const std::string machine_addresses =
    "addresses 198.18.16.0 fd01:203:405:: 198.18.16.9 fd01:203:405:909:909:909:909:909";
const std::string client_addresses = "addresses 198.18.16.0 fd01:203:405:: 198.18.16.20 fd01:203:405:2020::20";

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces and the tunnel device"

std::uint16_t checksum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i + 1 < to; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if ((to - from) % 2 != 0) sum += bytes[to - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request between two IPv4 addresses, with `payload` bytes
// that its sequence number tells apart from another's.
std::vector<std::uint8_t> echo_request(std::array<std::uint8_t, 4> from, std::array<std::uint8_t, 4> to,
                                       std::uint16_t sequence = 1, std::size_t payload = 0) {
  const std::size_t total = 28 + payload;
  std::vector<std::uint8_t> p = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                 0, 0, 0x40, 0, 64, 1, 0, 0};
  p.insert(p.end(), from.begin(), from.end());
  p.insert(p.end(), to.begin(), to.end());
  p.insert(p.end(), {8, 0, 0, 0, 0x12, 0x34, static_cast<std::uint8_t>(sequence >> 8),
                     static_cast<std::uint8_t>(sequence)});
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(sequence * 7 + i));
  const auto ip = checksum(p, 0, 20);
  p[10] = static_cast<std::uint8_t>(ip >> 8);
  p[11] = static_cast<std::uint8_t>(ip);
  const auto icmp = checksum(p, 20, p.size());
  p[22] = static_cast<std::uint8_t>(icmp >> 8);
  p[23] = static_cast<std::uint8_t>(icmp);
  return p;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(NetworkServer, AMachineCallerGetsItsTunnelAndItsPacketsBothWays) {
  NEEDS_ROOT();
  HelperWorld w("tun");
  ASSERT_TRUE(w.start()) << w.log();
  CallerProcess machine(w.ns().name(), w.pipe(), "machine");
  ASSERT_EQ(machine.expect("version"), "version 3");
  machine.send(machine_addresses);
  EXPECT_EQ(machine.expect("adapter"),
            "adapter here=198.18.16.0 names=0 machine=198.18.16.9,fd01:203:405:909:909:909:909:909 problems=-");
  const std::string addr = w.in_ns("ip -j addr show quorvel0");
  EXPECT_TRUE(has(addr, "\"local\":\"198.18.16.9\",\"prefixlen\":32")) << addr;
  EXPECT_TRUE(has(addr, "\"local\":\"fd01:203:405:909:909:909:909:909\",\"prefixlen\":128")) << addr;
  EXPECT_TRUE(has(addr, "\"mtu\":1280")) << addr;
  const std::string routes = w.in_ns("ip -4 route show dev quorvel0") + w.in_ns("ip -6 route show dev quorvel0");
  EXPECT_TRUE(has(routes, "198.18.16.0/20 scope link src 198.18.16.9 metric 4000")) << routes;
  EXPECT_TRUE(has(routes, "fd01:203:405::/48 src fd01:203:405:909:909:909:909:909 metric 4000")) << routes;
  EXPECT_TRUE(has(w.in_ns("nft list table inet quorvel"), "ip saddr 198.18.16.0/20 drop"));

  // A peer's echo request reaches this machine through the tunnel, and its
  // answer comes back to the caller that owns the address.
  machine.send("packet " + crypto::to_hex(echo_request({198, 18, 16, 30}, {198, 18, 16, 9})));
  auto answer = machine.expect("packet ");
  ASSERT_TRUE(answer) << ::testing::PrintToString(machine.heard()) << w.log();
  auto reply = crypto::from_hex(answer->substr(7)).value();
  ASSERT_GE(reply.size(), 28u);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 12, reply.begin() + 20),
            (std::vector<std::uint8_t>{198, 18, 16, 9, 198, 18, 16, 30}));
  EXPECT_EQ(reply[20], 0);  // echo reply

  machine.send("quit");
  EXPECT_EQ(machine.wait(), 0);
  EXPECT_TRUE(testing::eventually([&] {
    return has(w.in_ns("ip link show quorvel0"), "does not exist") &&
           has(w.in_ns("nft list table inet quorvel"), "No such file or directory");
  })) << w.in_ns("ip link show quorvel0") << w.in_ns("nft list ruleset");
  EXPECT_EQ(w.stop(), 0);
}

// A machine caller that writes the pipe's bytes itself, cut where the test
// chooses, and reads what comes back one frame at a time.
class RawCaller {
 public:
  explicit RawCaller(const std::filesystem::path& pipe) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe.c_str(), sizeof(addr.sun_path) - 1);
    // Only keeps a hung server from hanging the test.
    const timeval bound{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawCaller() { ::close(fd_); }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;

  bool connected() const { return connected_; }
  // Whether something (or the end) is there to read now.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::optional<ip::PipeFrame> next() {
    std::array<std::uint8_t, ip::pipe_header_bytes> header{};
    if (!read_exact(header)) return std::nullopt;
    ip::PipeFrame frame{header[2], std::vector<std::uint8_t>((std::size_t{header[0]} << 8) | header[1])};
    if (!read_exact(frame.body)) return std::nullopt;
    return frame;
  }
  // The next packet that comes back, past the messages.
  std::optional<std::vector<std::uint8_t>> next_packet() {
    for (;;) {
      auto frame = next();
      if (!frame) return std::nullopt;
      if (frame->kind == static_cast<std::uint8_t>(ip::PipeKind::raw)) return std::move(frame->body);
    }
  }

 private:
  bool read_exact(std::span<std::uint8_t> into) {
    while (!into.empty()) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n <= 0) return false;
      into = into.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

// Introduces the caller as a machine with the address 198.18.16.9.
void write_machine_introduction(RawCaller& caller) {
  ASSERT_TRUE(caller.connected());
  std::vector<std::uint8_t> hello;
  ASSERT_TRUE(ip::write_wire_message(ip::CallerItem::message(cm::Introduce{}), hello));
  ip::AdapterSettings settings;
  settings.range_v4.octets = {198, 18, 16, 0};
  settings.range_v6.octets = proto::IpAddr::parse("fd01:203:405::")->v6_octets();
  settings.ipv4 = proto::Ipv4Addr{{198, 18, 16, 9}};
  settings.ipv6.octets = proto::IpAddr::parse("fd01:203:405:909:909:909:909:909")->v6_octets();
  ASSERT_TRUE(ip::write_wire_message(ip::CallerItem::message(cm::UseAddresses{settings}), hello));
  ASSERT_TRUE(caller.write(hello));
}

// The same, and waits until its tunnel is up.
void introduce_machine(RawCaller& caller, HelperWorld& w) {
  ASSERT_NO_FATAL_FAILURE(write_machine_introduction(caller));
  for (bool adapter = false; !adapter;) {
    auto frame = caller.next();
    ASSERT_TRUE(frame) << w.log();
    auto item = ip::pipe_item_of<ip::NetMessage>(std::move(*frame));
    ASSERT_TRUE(item && item->as_message());
    adapter = std::holds_alternative<ip::net_message::AdapterState>(*item->as_message());
  }
}

// A program may send the moment the network's route is on the tunnel; by
// then the tunnel's reader knows whose source address the packet has, so
// that first packet reaches its caller instead of being dropped as nobody's.
// A datagram sent after the caller heard its adapter's state follows it.
TEST(NetworkServer, APacketSentAsSoonAsTheRouteIsThereReachesItsCaller) {
  NEEDS_ROOT();
  HelperWorld w("first");
  ASSERT_TRUE(w.start()) << w.log();
  int udp = -1;
  {
    const p2p::testing::InNamespace in(w.ns());
    ASSERT_TRUE(in.entered());
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(udp, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);
  peer.sin_addr.s_addr = htonl(0xC612101E);  // 198.18.16.30
  auto send_number = [&](std::uint32_t n) {
    return ::sendto(udp, &n, sizeof n, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == sizeof n;
  };
  // Until the route is there every send fails (the network is unreachable);
  // the first one the kernel takes leaves through the tunnel.
  std::optional<std::uint32_t> first;
  std::jthread sender([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint32_t n = 1; !first && std::chrono::steady_clock::now() < until; ++n)
      if (send_number(n)) first = n;
  });
  RawCaller caller(w.pipe());
  ASSERT_NO_FATAL_FAILURE(write_machine_introduction(caller));

  constexpr std::uint32_t later = 0xFFFFFFFF;
  std::vector<std::uint32_t> heard;
  bool sent_later = false;
  while (heard.empty() || heard.back() != later) {
    auto frame = caller.next();
    if (!frame) break;
    if (frame->kind == static_cast<std::uint8_t>(ip::PipeKind::raw)) {
      // Ours: UDP, 198.18.16.9 to 198.18.16.30, the number as the payload.
      const auto& packet = frame->body;
      const std::vector<std::uint8_t> addresses{198, 18, 16, 9, 198, 18, 16, 30};
      if (packet.size() == 32 && packet[9] == 17 &&
          std::equal(addresses.begin(), addresses.end(), packet.begin() + 12)) {
        std::uint32_t n = 0;
        std::memcpy(&n, packet.data() + 28, sizeof n);
        heard.push_back(n);
      }
      continue;
    }
    auto item = ip::pipe_item_of<ip::NetMessage>(std::move(*frame));
    ASSERT_TRUE(item && item->as_message());
    if (!sent_later && std::holds_alternative<ip::net_message::AdapterState>(*item->as_message())) {
      sender.join();
      ASSERT_TRUE(first) << w.log();
      ASSERT_TRUE(send_number(later));
      sent_later = true;
    }
  }
  if (sender.joinable()) sender.join();
  ::close(udp);
  ASSERT_TRUE(first) << w.log();
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{*first, later})) << w.log();
  EXPECT_EQ(w.stop(), 0);
}

// The resident memory of a process in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Thousands of callers that connect and say nothing: those past the limit are
// told so and closed, the server's memory stays where it was, and once the
// silent ones are gone a real caller is served again.
TEST(NetworkServer, CallersPastTheLimitAreRefusedAndCostNothing) {
  NEEDS_ROOT();
  HelperWorld w("crowd");
  ASSERT_TRUE(w.start()) << w.log();
  constexpr std::size_t crowd = 3000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < crowd + 200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, crowd + 200);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const long before = resident_kib(w.pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RawCaller>> silent;
  for (std::size_t i = 0; i < crowd; ++i) {
    silent.push_back(std::make_unique<RawCaller>(w.pipe()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // At most 64 are served; each other one heard why not and was closed, or
  // (once a served one had been silent for a second) was closed to make
  // room for a later one. The server has seen them all once the log says
  // it refused the last.
  ASSERT_TRUE(testing::eventually([&] { return silent.back()->readable(); })) << w.log();
  std::size_t refused = 0, dropped = 0, served = 0;
  for (std::size_t i = 0; i < crowd; ++i) {
    if (!silent[i]->readable()) {
      ++served;
      continue;
    }
    auto frame = silent[i]->next();
    if (!frame) {
      ++dropped;
      continue;
    }
    auto item = ip::pipe_item_of<ip::NetMessage>(std::move(*frame));
    const auto* refusal = item && item->as_message() ? std::get_if<ip::net_message::PipeRefusal>(item->as_message())
                                                     : nullptr;
    if (refusal && refusal->text == "quorvel-net has too many callers; try again later" && !silent[i]->next())
      ++refused;
  }
  EXPECT_LE(served, 64u) << w.log();
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(refused + dropped + served, crowd) << w.log();
  const long after = resident_kib(w.pid());
  EXPECT_LT(after - before, 16 * 1024) << "before " << before << " KiB, after " << after << " KiB";
  std::printf("quorvel-net resident: %ld KiB before, %ld KiB with %zu callers\n", before, after, crowd);
  const std::string crowded = w.log();
  const std::string warning = "a caller is refused: quorvel-net has too many callers";
  const auto warned = crowded.find(warning);
  EXPECT_NE(warned, std::string::npos) << crowded;
  EXPECT_EQ(crowded.find(warning, warned + warning.size()), std::string::npos) << "one warning for the crowd";

  silent.clear();
  EXPECT_TRUE(testing::eventually([&] {
    const std::string log = w.log();
    std::size_t gone = 0;
    for (auto at = log.find("the caller does not say who it is"); at != std::string::npos;
         at = log.find("the caller does not say who it is", at + 1))
      ++gone;
    return gone >= served;
  })) << w.log();
  CallerProcess machine(w.ns().name(), w.pipe(), "machine");
  EXPECT_EQ(machine.expect("version"), "version 3");
  EXPECT_EQ(w.stop(), 0);
}

// The packets of a caller stay where the pipe's read put them until they go
// to the tunnel; a burst cut at awkward places, with messages among the
// packets, reaches the tunnel whole and in order. The machine answers every
// echo request, so the answers coming back in order show what the tunnel got.
TEST(NetworkServer, ABurstOfPacketsCutAtAwkwardPlacesReachesTheTunnelWholeAndInOrder) {
  NEEDS_ROOT();
  HelperWorld w("burst");
  ASSERT_TRUE(w.start()) << w.log();
  RawCaller caller(w.pipe());
  ASSERT_NO_FATAL_FAILURE(introduce_machine(caller, w));

  // The whole burst, its packets' sizes from the least to the tunnel's MTU
  // (1,280 bytes), a Pong after every ninth; where each packet's frame begins.
  constexpr std::uint16_t count = 120;
  constexpr std::uint16_t large = 40;
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<std::uint8_t> burst;
  std::vector<std::size_t> at;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t payload = i == large ? 1280 - 28 : (i * 37) % 301;
    requests.push_back(echo_request({198, 18, 16, 30}, {198, 18, 16, 9}, i, payload));
    at.push_back(burst.size());
    ASSERT_TRUE(ip::append_pipe_frame(ip::PipeKind::raw, requests.back(), burst));
    if (i % 9 == 8) {
      ASSERT_TRUE(ip::write_wire_message(ip::CallerItem::message(cm::Pong{}), burst));
    }
  }

  std::size_t written = 0;
  std::uint16_t answered = 0;
  // Writes the burst up to `to`, then reads the answers up to the packet
  // `through`: once they are back, the server has read all it was given and
  // waits for the rest.
  auto write_and_hear = [&](std::size_t to, std::uint16_t through) {
    ASSERT_TRUE(caller.write(std::span(burst).subspan(written, to - written)));
    written = to;
    for (; answered < through; ++answered) {
      SCOPED_TRACE(answered);
      auto reply = caller.next_packet();
      ASSERT_TRUE(reply) << w.log();
      const auto& request = requests[answered];
      ASSERT_EQ(reply->size(), request.size());
      EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 12, reply->begin() + 20),
                (std::vector<std::uint8_t>{198, 18, 16, 9, 198, 18, 16, 30}));
      EXPECT_EQ(reply->at(20), 0);  // echo reply
      // Its identifier, sequence number and payload as they were sent.
      EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 24, reply->end()),
                std::vector<std::uint8_t>(request.begin() + 24, request.end()));
    }
  };
  // Whole frames and a Pong in one write, the last frame cut inside its
  // header: it arrives across two reads.
  ASSERT_NO_FATAL_FAILURE(write_and_hear(at[12] + 1, 12));
  // Its rest, whole frames, and a frame cut inside its body.
  ASSERT_NO_FATAL_FAILURE(write_and_hear(at[20] + ip::pipe_header_bytes + 10, 20));
  // Its rest and frames up to the large packet's header.
  ASSERT_NO_FATAL_FAILURE(write_and_hear(at[large] + ip::pipe_header_bytes, large));
  // The large packet's body in a write of its own, then a frame cut after
  // its header.
  ASSERT_NO_FATAL_FAILURE(write_and_hear(at[large + 1] + ip::pipe_header_bytes, large + 1));
  // All the rest in one write.
  ASSERT_NO_FATAL_FAILURE(write_and_hear(burst.size(), count));
  EXPECT_EQ(w.stop(), 0);
}

// The tunnel's packets for a caller and the server's messages share one
// pipe: a caller that reads nothing while the tunnel answers a flood of its
// echo requests fills the pipe and then the outbox, which drops what it
// cannot hold; once the caller reads, every frame is whole, the answers that
// come are in order and as they were sent, and no message is lost.
TEST(NetworkServer, ThePipeThatFillsUnderAFloodStaysWholeAndInOrder) {
  NEEDS_ROOT();
  HelperWorld w("flood");
  ASSERT_TRUE(w.start()) << w.log();
  RawCaller caller(w.pipe());
  ASSERT_NO_FATAL_FAILURE(introduce_machine(caller, w));

  // Requests of the tunnel's MTU; every 500th is followed by a request that
  // the server answers with a message (an AdapterState).
  constexpr std::uint16_t count = 12000;
  constexpr std::size_t payload = 1280 - 28;
  std::vector<std::uint8_t> flood;
  std::size_t asked = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    ASSERT_TRUE(
        ip::append_pipe_frame(ip::PipeKind::raw, echo_request({198, 18, 16, 30}, {198, 18, 16, 9}, i, payload), flood));
    if (i % 500 == 499) {
      ASSERT_TRUE(ip::write_wire_message(ip::CallerItem::message(cm::UseNames{}), flood));
      ++asked;
    }
  }
  ASSERT_TRUE(caller.write(flood));

  // Once every message is here the server has handled the whole flood; the
  // answer to one more request comes after all the flood's answers.
  std::vector<std::uint16_t> answered;
  std::size_t told = 0;
  bool last_asked = false;
  for (;;) {
    auto frame = caller.next();
    ASSERT_TRUE(frame) << "answers " << answered.size() << " messages " << told << w.log();
    if (frame->kind == static_cast<std::uint8_t>(ip::PipeKind::raw)) {
      const auto& reply = frame->body;
      ASSERT_EQ(reply.size(), 1280u);
      const std::uint16_t sequence = static_cast<std::uint16_t>((reply[26] << 8) | reply[27]);
      if (sequence == count) break;
      const auto request = echo_request({198, 18, 16, 30}, {198, 18, 16, 9}, sequence, payload);
      ASSERT_EQ(std::vector<std::uint8_t>(reply.begin() + 24, reply.end()),
                std::vector<std::uint8_t>(request.begin() + 24, request.end()));
      ASSERT_TRUE(answered.empty() || sequence > answered.back()) << sequence << " after " << answered.back();
      answered.push_back(sequence);
    } else {
      auto item = ip::pipe_item_of<ip::NetMessage>(std::move(*frame));
      ASSERT_TRUE(item && item->as_message());
      told += std::holds_alternative<ip::net_message::AdapterState>(*item->as_message()) ? 1 : 0;
    }
    if (told == asked && !last_asked) {
      std::vector<std::uint8_t> last;
      ASSERT_TRUE(ip::append_pipe_frame(ip::PipeKind::raw,
                                        echo_request({198, 18, 16, 30}, {198, 18, 16, 9}, count, payload), last));
      ASSERT_TRUE(caller.write(last));
      last_asked = true;
    }
  }
  EXPECT_EQ(told, asked);
  // More than the pipe and the outbox hold together was sent.
  EXPECT_LT(answered.size(), count);
  EXPECT_GT(answered.size(), outbox_packets);
  EXPECT_EQ(w.stop(), 0);
}

// Connections of another user that say nothing, held by a process of that
// user until the crowd goes.
class SilentCrowd {
 public:
  SilentCrowd(const std::filesystem::path& pipe, uid_t uid, int count) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe.c_str(), sizeof(addr.sun_path) - 1);
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls here: the test's other threads are not in the copy.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      }
      const char done = 1;
      (void)::write(ready[1], &done, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    connected_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
  }
  ~SilentCrowd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SilentCrowd(const SilentCrowd&) = delete;
  SilentCrowd& operator=(const SilentCrowd&) = delete;
  bool connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  bool connected_ = false;
};

// A local user who may not use the pipe and connects to it in a loop, from
// several processes, keeps no caller who may out: the daemon, starting
// again and again meanwhile, gets in within a second each time.
TEST(NetworkServer, AFloodOfCallersWhoMayNotSpeakKeepsNoneWhoMayOut) {
  NEEDS_ROOT();
  HelperWorld w("flood");
  ASSERT_TRUE(w.start()) << w.log();
  const ip::testing::ConnectFlood flood(w.pipe(), 65534, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int start = 0; start < 6; ++start) {
    const auto began = std::chrono::steady_clock::now();
    CallerProcess machine(w.ns().name(), w.pipe(), "machine");
    const auto version = machine.expect("version", std::chrono::seconds(5));
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - began;
    std::printf("start %d: %s after %.3f s\n", start, version ? "in" : "not in", waited.count());
    EXPECT_EQ(version, "version 3") << ::testing::PrintToString(machine.heard());
    EXPECT_LT(waited.count(), 1.0) << "start " << start;
    if (version) machine.send("quit");
    EXPECT_EQ(machine.wait(), 0);
  }
  EXPECT_EQ(w.stop(), 0);
}

// The descriptor of the listening pipe in quorvel-net, found by the pipe's
// socket in the namespace's list of Unix sockets; -1 when there is none.
int listening_descriptor(const HelperWorld& w) {
  std::istringstream sockets(w.in_ns("cat /proc/net/unix"));
  std::string inode;
  for (std::string line; std::getline(sockets, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
    if (f.size() == 8 && f[7] == w.pipe().string() && f[5] == "01") inode = f[6];  // state 01: listening
  }
  if (inode.empty()) return -1;
  const auto fds = std::filesystem::path("/proc") / std::to_string(w.pid()) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]")
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// The commands quorvel-net runs (ip, nft, ...) are not handed its pipe.
TEST(NetworkServer, TheListeningPipeIsClosedOnExec) {
  NEEDS_ROOT();
  HelperWorld w("cloexec");
  ASSERT_TRUE(w.start()) << w.log();
  const int fd = listening_descriptor(w);
  ASSERT_GE(fd, 0) << w.in_ns("cat /proc/net/unix");
  std::ifstream info(std::filesystem::path("/proc") / std::to_string(w.pid()) / "fdinfo" / std::to_string(fd));
  std::string flags;
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("flags:")) flags = line.substr(6);
  EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;
  EXPECT_EQ(w.stop(), 0);
}

// Silent connections keep nobody out for long: another user's fill only that
// user's places, so the network service's account and root still get in at
// once; root's own are dropped for a newcomer once they have been silent for
// a second, well before their time to speak runs out.
TEST(NetworkServer, SilentCallersDoNotKeepTheNetworkServiceOut) {
  NEEDS_ROOT();
  HelperWorld w("quiet");
  ASSERT_TRUE(w.start({"61001", "61002"})) << w.log();
  {
    SilentCrowd strangers(w.pipe(), 61002, 300);
    ASSERT_TRUE(strangers.connected());
    CallerProcess service(w.ns().name(), w.pipe(), "client", 61001);
    EXPECT_EQ(service.expect("version", std::chrono::seconds(5)), "version 3") << w.log();
    CallerProcess root(w.ns().name(), w.pipe(), "machine");
    EXPECT_EQ(root.expect("version", std::chrono::seconds(5)), "version 3") << w.log();
  }
  // Both have left, so no place of root's is free but for the silent ones'.
  EXPECT_TRUE(testing::eventually([&] {
    const std::string log = w.log();
    std::size_t left = 0;
    for (auto at = log.find("a caller left"); at != std::string::npos; at = log.find("a caller left", at + 1)) ++left;
    return left == 2;
  })) << w.log();
  std::vector<std::unique_ptr<RawCaller>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<RawCaller>(w.pipe()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CallerProcess machine(w.ns().name(), w.pipe(), "machine");
  EXPECT_EQ(machine.expect("version", std::chrono::seconds(5)), "version 3") << w.log();
  EXPECT_TRUE(has(w.log(), "a silent caller makes room for another uid=0")) << w.log();
  EXPECT_EQ(w.stop(), 0);
}

TEST(NetworkServer, OnlyTheNetworkServiceMayBeTheClient) {
  NEEDS_ROOT();
  HelperWorld w("who");
  ASSERT_TRUE(w.start({"61001", "61002"})) << w.log();
  struct Case {
    const char* role;
    uid_t uid;
    std::string heard;
  };
  const std::vector<Case> cases = {
      {"client", 61002, "error the network service hung up"},
      {"machine", 61002, "version 3"},
      {"machine", 61003, "error the network service hung up"},
      {"client", 61001, "version 3"},
      {"client", 0, "version 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + std::to_string(c.uid));
    CallerProcess caller(w.ns().name(), w.pipe(), c.role, c.uid);
    auto heard = caller.expect(c.heard.substr(0, c.heard.find(' ')));
    ASSERT_TRUE(heard) << ::testing::PrintToString(caller.heard());
    EXPECT_EQ(heard->substr(0, c.heard.size()), c.heard);
  }
  EXPECT_TRUE(has(w.log(), "only the network service may connect as the client uid=61002"));
}

TEST(NetworkServer, VersionsAndRefusals) {
  NEEDS_ROOT();
  HelperWorld w("ver");
  ASSERT_TRUE(w.start()) << w.log();
  {
    // A newer caller hears 3 and connects again with it.
    CallerProcess newer(w.ns().name(), w.pipe(), "machine", 0, 4);
    EXPECT_EQ(newer.expect("version"), "version 3");
  }
  {
    CallerProcess older(w.ns().name(), w.pipe(), "client", 0, 2);
    EXPECT_EQ(older.expect("version"), "version 2");
    older.send("strict 1");
    EXPECT_EQ(older.expect("refusal"), "refusal the caller sent a request that its version does not have");
    EXPECT_TRUE(older.expect("end"));
  }
  struct Case {
    const char* role;
    std::string request;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"machine", "addresses 8.8.8.0 fd01:203:405:: 8.8.8.8 fd01:203:405::8", "these are not our addresses"},
      {"machine", "addresses 198.18.16.0 fd01:203:405:: 198.18.40.1 fd01:203:405::8", "these are not our addresses"},
      {"machine", "addresses 198.18.16.0 2001:db8:: 198.18.16.1 2001:db8::1", "these are not our addresses"},
      {"machine", "networks 10.1.0.0/16", "only the network service may change this computer's routes and names"},
      {"machine", "exit 1 -", "only the network service may change this computer's routes and names"},
      {"client", "names 0 - evil\\nnameserver", "evil\\nnameserver is not a domain name"},
      {"client", "networks 127.0.0.0/8", "127.0.0.0/8 is not a network that a route may take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    CallerProcess caller(w.ns().name(), w.pipe(), c.role);
    ASSERT_TRUE(caller.expect("version"));
    caller.send(c.request);
    EXPECT_EQ(caller.expect("refusal"), "refusal " + c.refusal);
    EXPECT_TRUE(caller.expect("end"));
  }
  {
    // Two callers cannot share an address.
    CallerProcess first(w.ns().name(), w.pipe(), "machine");
    first.send(machine_addresses);
    ASSERT_TRUE(first.expect("adapter"));
    CallerProcess second(w.ns().name(), w.pipe(), "client");
    second.send(machine_addresses);
    EXPECT_EQ(second.expect("refusal"), "refusal another program has these addresses");
  }
}

TEST(NetworkServer, AfterACrashTheNextStartPutsTheMachineBack) {
  NEEDS_ROOT();
  HelperWorld w("crash");
  const std::string before = w.snapshot();
  ASSERT_TRUE(w.start()) << w.log();
  CallerProcess client(w.ns().name(), w.pipe(), "client");
  CallerProcess machine(w.ns().name(), w.pipe(), "machine");
  client.send(client_addresses);
  client.send("names 0 - home.quorvel");
  client.send("networks 10.77.0.0/16,192.0.2.0/25");
  client.send("strict 1");
  machine.send(machine_addresses);
  EXPECT_EQ(client.expect("routes"), "routes 10.77.0.0/16=ok;192.0.2.0/25=nameserver 192.0.2.53");
  ASSERT_TRUE(machine.expect("adapter"));
  EXPECT_TRUE(has(w.resolv_conf(), "nameserver 198.18.31.254\n")) << w.resolv_conf();
  EXPECT_TRUE(has(w.in_ns("ip -4 route"), "10.77.0.0/16 dev quorvel0 scope link src 198.18.16.20 metric 4000"));
  // The routes answer the networks; the strict mode sent after them may still be on its way.
  EXPECT_TRUE(testing::eventually([&] { return has(w.in_ns("nft list ruleset"), "table inet quorvel-subnets"); }));
  // Routes of the network take the network service's address as their source.
  EXPECT_TRUE(has(w.in_ns("ip -4 route"), "198.18.16.0/20 dev quorvel0 scope link src 198.18.16.20 metric 4000"));

  w.kill9();
  EXPECT_TRUE(client.expect("end"));
  EXPECT_NE(w.snapshot(), before);  // the tables and the name settings outlive the process
  ASSERT_TRUE(w.start()) << w.log();
  EXPECT_EQ(w.snapshot(), before);
  EXPECT_EQ(w.stop(), 0);
}

// A second namespace plays the internet: 203.0.113.1 behind the default
// route, and a counter of every packet that arrives for it.
class Internet {
 public:
  explicit Internet(const HelperWorld& w) : ns_("inet") {
    p2p::testing::link(w.ns(), "up0", "10.9.0.1/24", ns_, "down0", "10.9.0.2/24");
    w.ns().sh("ip route add default via 10.9.0.2");
    ns_.sh("ip addr add 203.0.113.1/32 dev lo");
    // Addresses that are still being checked would make two snapshots differ.
    w.ns().sh("ip addr flush dev up0 scope link");
    ns_.sh("nft add table inet count && nft add chain inet count in { type filter hook prerouting priority 0\\; } && "
           "nft add rule inet count in ip daddr 203.0.113.1 counter");
  }
  std::uint64_t arrived() const {
    const std::string out = testing::command_output("ip netns exec " + ns_.name() + " nft list table inet count");
    const auto at = out.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 8));
  }

 private:
  p2p::testing::Netns ns_;
};

// A ping that should come back gets time for it; one that should not needs
// no more than a second to show it.
bool ping(const HelperWorld& w, const std::string& to) {
  return has(w.in_ns("ping -c 1 -W 10 " + to), " 0% packet loss");
}
bool silent(const HelperWorld& w, const std::string& to) {
  return has(w.in_ns("ping -c 1 -W 1 " + to), "100% packet loss");
}

TEST(NetworkServer, SubnetsAreCheckedAgainstWhatTheComputerReachesItself) {
  NEEDS_ROOT();
  HelperWorld w("subnets");
  Internet internet(w);  // the computer's own network 10.9.0.0/24
  ASSERT_TRUE(w.start()) << w.log();
  CallerProcess client(w.ns().name(), w.pipe(), "client");
  client.send(client_addresses);
  client.send("networks 10.9.0.0/16,10.9.0.0/25,10.77.0.0/16,198.18.0.0/16");
  EXPECT_EQ(client.expect("routes"),
            "routes 10.9.0.0/16=ok~10.9.0.0/24;10.9.0.0/25=otherwise 10.9.0.0/24;10.77.0.0/16=ok;"
            "198.18.0.0/16=otherwise 198.18.16.0/20");
  const std::string routes = w.in_ns("ip -4 route show dev quorvel0");
  EXPECT_TRUE(has(routes, "10.9.0.0/16 scope link src 198.18.16.20 metric 4000")) << routes;
  EXPECT_FALSE(has(routes, "10.9.0.0/25")) << routes;
  // The computer's own network still wins over the wider route.
  EXPECT_TRUE(has(w.in_ns("ip -4 route get 10.9.0.2"), "dev up0"));
  client.send("networks -");
  EXPECT_EQ(client.expect("routes"), "routes -");
  EXPECT_FALSE(has(w.in_ns("ip -4 route show dev quorvel0"), "10.9.0.0/16"));
}

TEST(NetworkServer, TheKillSwitchDropsWhatWouldLeakUntilItIsTurnedOff) {
  NEEDS_ROOT();
  HelperWorld w("kill");
  Internet internet(w);
  ASSERT_TRUE(ping(w, "203.0.113.1"));
  const std::string before = w.snapshot();
  ASSERT_TRUE(w.start()) << w.log();
  std::uint64_t arrived = internet.arrived();
  {
    CallerProcess client(w.ns().name(), w.pipe(), "client");
    client.send(client_addresses);
    client.send("exit 1 -");
    EXPECT_EQ(client.expect("exit routed=1"), "exit routed=1 blocked=1 problem=-");
    // Internet traffic goes into the tunnel, where no exit takes it; this
    // computer's own network is still reached directly.
    EXPECT_TRUE(silent(w, "203.0.113.1"));
    EXPECT_TRUE(ping(w, "10.9.0.2"));
    EXPECT_EQ(internet.arrived(), arrived);
    EXPECT_TRUE(has(w.in_ns("ip -4 rule"), "5180:\tfrom all lookup 5180"));
  }
  // The network service is gone, and the tunnel with it: the kill switch stays.
  EXPECT_TRUE(testing::eventually([&] { return !has(w.in_ns("ip -4 rule"), "lookup 5180"); }));
  EXPECT_TRUE(silent(w, "203.0.113.1"));
  // So it does across a crash of the helper.
  w.kill9();
  ASSERT_TRUE(w.start()) << w.log();
  EXPECT_TRUE(silent(w, "203.0.113.1"));
  EXPECT_EQ(internet.arrived(), arrived);
  {
    CallerProcess client(w.ns().name(), w.pipe(), "client");
    EXPECT_EQ(client.expect("exit"), "exit routed=0 blocked=1 problem=-");
    client.send("noexit");
    EXPECT_EQ(client.expect("exit"), "exit routed=0 blocked=0 problem=-");
    EXPECT_TRUE(ping(w, "203.0.113.1"));
    EXPECT_GT(internet.arrived(), arrived);
  }
  EXPECT_EQ(w.stop(), 0);
  EXPECT_EQ(w.snapshot(), before);
}

// The addresses kept outside the tunnel change while internet traffic goes
// through the exit (the exit machine's addresses, the relays'): the rules
// for them change one by one, and the exit's own rule and route stay, so
// that a connection opened meanwhile is never without a route ("Network is
// unreachable"). The routing events of the change tell.
TEST(NetworkServer, TheAddressesKeptOutsideChangeWithoutTakingTheExitsRouteAway) {
  NEEDS_ROOT();
  HelperWorld w("bypass");
  ASSERT_TRUE(w.start()) << w.log();
  CallerProcess client(w.ns().name(), w.pipe(), "client");
  client.send(client_addresses);
  client.send("exit 0 192.0.2.7,fd00:77::7");
  ASSERT_EQ(client.expect("exit routed=1"), "exit routed=1 blocked=1 problem=-");
  const auto events = w.dir() / "routing-events";
  w.in_ns("sh -c 'timeout 60 ip monitor rule route > " + events.string() + " 2>&1 &'");
  // A rule of the test's own marks where the monitor's record starts and
  // ends. The monitor listens only some time after its start: the first mark
  // is made again until the record holds it.
  const auto seen_in_time = [&](const std::string& what) {
    for (int i = 0; i < 40; ++i) {
      if (has(quorvel::testing::file_text(events), what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  bool started = false;
  for (int attempt = 0; attempt < 30 && !started; ++attempt) {
    w.in_ns("ip rule add priority 100 to 192.0.2.250 lookup main");
    started = seen_in_time("192.0.2.250");
    if (!started) w.in_ns("ip rule del priority 100 to 192.0.2.250 lookup main");
  }
  ASSERT_TRUE(started) << "the routing monitor records nothing: " << quorvel::testing::file_text(events);
  client.send("exit 0 192.0.2.8,fd00:77::7,fd00:77::8");
  ASSERT_EQ(client.expect("exit routed=1"), "exit routed=1 blocked=1 problem=-");
  client.send("exit 0 192.0.2.8");
  ASSERT_EQ(client.expect("exit routed=1"), "exit routed=1 blocked=1 problem=-");
  // The end mark: one more deletion of the test's rule than the record held.
  const auto deletions = [&] {
    const std::string text = quorvel::testing::file_text(events);
    std::size_t n = 0;
    for (auto at = text.find("Deleted 100:"); at != std::string::npos; at = text.find("Deleted 100:", at + 1)) ++n;
    return n;
  };
  const std::size_t deleted_before = deletions();
  w.in_ns("ip rule del priority 100 to 192.0.2.250 lookup main");
  ASSERT_TRUE(testing::eventually([&] { return deletions() > deleted_before; }));
  const std::string seen = quorvel::testing::file_text(events);
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(has(line, "Deleted") && has(line, "5180")) << line << "\nall events:\n" << seen;
  const std::string rules = w.in_ns("ip -4 rule") + w.in_ns("ip -6 rule");
  EXPECT_TRUE(has(rules, "5170:\tfrom all to 192.0.2.8 lookup main")) << rules;
  EXPECT_FALSE(has(rules, "192.0.2.7")) << rules;
  EXPECT_FALSE(has(rules, "fd00:77::")) << rules;
  EXPECT_TRUE(has(rules, "5180:\tfrom all lookup 5180")) << rules;
  EXPECT_TRUE(has(w.in_ns("ip -4 route get 192.0.2.7"), "dev quorvel0")) << w.in_ns("ip -4 route get 192.0.2.7");
  client.send("noexit");
  EXPECT_EQ(client.expect("exit"), "exit routed=0 blocked=0 problem=-");
  EXPECT_EQ(w.stop(), 0);
}

}  // namespace
}  // namespace quorvel::net

namespace quorvel::net {
namespace {

// The unit's `restore` runs after every stop, also the first half of a
// restart: the kill switch stays whatever the stop's outcome, and only a
// `restore` by hand takes it away with everything else. Its mark beside the
// pipe, which the network service reads, follows it.
TEST(NetworkServer, RestoreKeepsTheKillSwitchAndItsMarkAfterEveryStopOfTheUnitAndRemovesThemByHand) {
  NEEDS_ROOT();
  HelperWorld w("restore");
  const std::string before = w.snapshot();
  const std::filesystem::path mark = ip::kill_switch_mark(w.pipe().string());
  ASSERT_TRUE(w.start()) << w.log();
  EXPECT_FALSE(std::filesystem::exists(mark));
  {
    CallerProcess client(w.ns().name(), w.pipe(), "client");
    client.send(client_addresses);
    client.send("exit 0 192.0.2.7");
    ASSERT_TRUE(client.expect("exit routed=1"));
    EXPECT_TRUE(std::filesystem::exists(mark));
    w.kill9();
  }
  const std::string state = "--state-dir '" + w.state().string() + "'";
  for (const char* result : {"signal", "success"}) {
    auto unit = w.command("restore " + state, {{"SERVICE_RESULT", result}});
    EXPECT_EQ(unit.status, 0) << unit.err;
    EXPECT_TRUE(has(w.in_ns("nft list ruleset"), "table inet quorvel-kill")) << result;
    EXPECT_FALSE(has(w.in_ns("nft list ruleset"), "table inet quorvel {")) << result;
    EXPECT_FALSE(has(w.in_ns("ip -4 rule"), "5180")) << result;
    EXPECT_TRUE(std::filesystem::exists(mark)) << result;
  }
  auto by_hand = w.command("restore " + state);
  EXPECT_EQ(by_hand.status, 0) << by_hand.err;
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(w.snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(w.state() / "network-changes.json"));
}

// While `run` serves, `restore` would take away what its callers are using.
TEST(NetworkServer, RestoreIsRefusedWhileRunServesAndChangesNothing) {
  NEEDS_ROOT();
  HelperWorld w("restore-busy");
  ASSERT_TRUE(w.start()) << w.log();
  CallerProcess client(w.ns().name(), w.pipe(), "client");
  client.send(client_addresses);
  ASSERT_TRUE(client.expect("adapter"));
  client.send("names 0 office.quorvel office.quorvel");
  ASSERT_TRUE(client.expect("adapter here=198.18.16.0 names=1"));
  const std::string ruleset = w.in_ns("nft list ruleset");
  const std::string resolv = w.resolv_conf();
  const std::string journal = quorvel::testing::file_text(w.state() / "network-changes.json");
  ASSERT_TRUE(has(ruleset, "table inet quorvel {")) << ruleset;

  auto refused = w.command("restore --state-dir '" + w.state().string() + "'");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.err, "quorvel-net: the system's settings stay as they are: quorvel-net is already running "
                               "with the state folder " + w.state().string() + " (process "))
      << refused.err;
  EXPECT_EQ(w.in_ns("nft list ruleset"), ruleset);
  EXPECT_EQ(w.resolv_conf(), resolv);
  EXPECT_EQ(quorvel::testing::file_text(w.state() / "network-changes.json"), journal);
  EXPECT_TRUE(has(w.in_ns("ip link show quorvel0"), "quorvel0"));

  // Once it has stopped, restore undoes what is left.
  client.send("quit");
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(w.stop(), 0);
  auto restored = w.command("restore --state-dir '" + w.state().string() + "'");
  EXPECT_EQ(restored.status, 0) << restored.err;
}

TEST(NetworkServer, ASecondRunOnTheSameStateFolderOrPipeSaysTheFirstRunsAndLeavesItServing) {
  NEEDS_ROOT();
  HelperWorld w("twice");
  ASSERT_TRUE(w.start()) << w.log();
  const std::string pipe = "--pipe '" + w.pipe().string() + "'";
  auto same_folder = w.command("run --pipe '" + (w.dir() / "other-pipe").string() + "' --state-dir '" +
                               w.state().string() + "'");
  EXPECT_EQ(same_folder.status, 1);
  EXPECT_TRUE(has(same_folder.err, "quorvel-net is already running with the state folder " + w.state().string() +
                                       " (process "))
      << same_folder.err;
  auto same_pipe = w.command("run " + pipe + " --state-dir '" + (w.dir() / "other-state").string() + "'");
  EXPECT_EQ(same_pipe.status, 1);
  EXPECT_TRUE(has(same_pipe.err, "quorvel-net is already running at " + w.pipe().string() + " (process "))
      << same_pipe.err;
  // The first one still serves its socket.
  CallerProcess machine(w.ns().name(), w.pipe(), "machine");
  EXPECT_EQ(machine.expect("version"), "version 3");
  EXPECT_EQ(w.stop(), 0);
}

TEST(NetworkServer, RunMakesThePipeFoldersOfBothServices) {
  NEEDS_ROOT();
  HelperWorld w("folders");
  const auto run = w.dir() / "run";
  std::filesystem::create_directories(run);
  ASSERT_TRUE(w.start_with("run --service-user 61998 --state-dir '" + w.state().string() + "'",
                           "/run/quorvel-net/pipe", {}, "mount --bind '" + run.string() + "' /run && "))
      << w.log();
  struct stat st{};
  ASSERT_EQ(::stat((run / "quorvel-net").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((run / "quorvel-network").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 61998u);
  EXPECT_TRUE(std::filesystem::is_socket(run / "quorvel-net" / "pipe"));
  EXPECT_EQ(w.stop(), 0);
}

}  // namespace
}  // namespace quorvel::net

namespace quorvel::net {
namespace {

// An authority made by openssl, with or without the name constraints that
// keep it to the network's names; its DER in hexadecimal.
std::string authority_hex(const std::filesystem::path& dir, bool constrained) {
  const std::string name = constrained ? "ca" : "wide";
  std::string ext = "-addext 'basicConstraints=critical,CA:TRUE,pathlen:0'";
  if (constrained) {
    ext +=
        " -addext "
        "'nameConstraints=critical,permitted;DNS:home.quorvel,excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:0:0:0:0:0:0:0:0/"
        "0:0:0:0:0:0:0:0'";
  }
  const std::string base = (dir / name).string();
  testing::command_output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + base +
                          ".key' -out '" + base + ".pem' -days 30 -subj '/CN=Quorvel test authority' -set_serial "
                          "0x0102030405060708090a0b0c0d0e0f10 " + ext);
  testing::command_output("openssl x509 -in '" + base + ".pem' -outform DER -out '" + base + ".der'");
  auto der = quorvel::testing::file_text(base + ".der");
  return crypto::to_hex(std::vector<std::uint8_t>(der.begin(), der.end()));
}

TEST(NetworkServer, TheNetworksAuthoritiesAreTrustedWhileItsCallerIsHere) {
  NEEDS_ROOT();
  HelperWorld w("ca");
  const auto anchors = w.dir() / "anchors";
  const auto certs = w.dir() / "certs";
  std::filesystem::create_directories(anchors);
  testing::command_output("cp -a /etc/ssl/certs '" + certs.string() + "'");
  const std::string mounts = "mount --bind '" + anchors.string() +
                             "' /usr/local/share/ca-certificates && mount --bind '" + certs.string() +
                             "' /etc/ssl/certs && ";
  ASSERT_TRUE(w.start_with("run --pipe '" + w.pipe().string() + "' --state-dir '" + w.state().string() + "'", w.pipe(),
                           {}, mounts))
      << w.log();
  const std::string constrained = authority_hex(w.dir(), true);
  const std::string wide = authority_hex(w.dir(), false);
  const std::string thumbprint = testing::command_output(
      "openssl x509 -in '" + (w.dir() / "ca.pem").string() + "' -noout -fingerprint -sha1 | tr -d ':' | cut -d= -f2");
  const std::string lower = [&] {
    std::string t = thumbprint.substr(0, 40);
    for (auto& c : t) c = static_cast<char>(std::tolower(c));
    return t;
  }();
  const auto file = anchors / ("quorvel-" + lower + ".crt");
  const std::string first_line = quorvel::testing::file_text(w.dir() / "ca.pem").substr(28, 64);
  {
    CallerProcess client(w.ns().name(), w.pipe(), "client");
    ASSERT_TRUE(client.expect("version"));
    // An authority that may sign for any name is never trusted here.
    client.send("authorities " + wide);
    EXPECT_TRUE(testing::eventually([&] {
      return has(w.log(), "the network's authorities are not trusted here: it has no name constraints");
    })) << w.log();
    client.send("authorities " + constrained);
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(file); })) << w.log();
    const std::string pem = quorvel::testing::file_text(file);
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\r\n" + first_line + "\r\n")) << pem;
    EXPECT_TRUE(testing::eventually(
        [&] { return has(quorvel::testing::file_text(certs / "ca-certificates.crt"), first_line); }));
    EXPECT_TRUE(has(quorvel::testing::file_text(w.state() / "authorities.json"),
                    "\"thumbprint\": \"" + thumbprint.substr(0, 40)));
  }
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(file); })) << w.log();
  EXPECT_TRUE(testing::eventually(
      [&] { return !has(quorvel::testing::file_text(certs / "ca-certificates.crt"), first_line); }));
  EXPECT_TRUE(testing::eventually([&] { return quorvel::testing::file_text(w.state() / "authorities.json") == "[]"; }));
  EXPECT_EQ(w.stop(), 0);
}

}  // namespace
}  // namespace quorvel::net
