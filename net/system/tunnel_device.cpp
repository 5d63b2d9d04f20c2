#include "net/system/tunnel_device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "net/system/tunnel_coalesce.hpp"
#include "net/system/tunnel_offload.hpp"
#include "net/system_command.hpp"

namespace quorvel::net {

namespace {

const Logger log = log_for("quorvel_net::system::tunnel");

// Refusals are told at most this often.
constexpr auto refusals_report_interval = std::chrono::seconds(60);

// A read takes one packet, or one that the kernel left to be cut, of at
// most 64 KiB, behind the tunnel's header.
constexpr std::size_t read_buffer_bytes = 65536 + 128 + tunnel_packet_header_bytes;
// Packets of a burst handed on together: the pipe's far end starts on the
// first of them while the reader cuts the rest.
constexpr std::size_t piece_packets = 16;

std::optional<proto::IpAddr> address_at(std::span<const std::uint8_t> packet, std::size_t v4_offset,
                                        std::size_t v6_offset) {
  if (packet.empty()) return std::nullopt;
  const unsigned version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    return proto::IpAddr::v4({packet[v4_offset], packet[v4_offset + 1], packet[v4_offset + 2], packet[v4_offset + 3]});
  }
  if (version == 6 && packet.size() >= 40) {
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), packet.data() + v6_offset, 16);
    return proto::IpAddr::v6(octets);
  }
  return std::nullopt;
}

}  // namespace

std::optional<proto::IpAddr> packet_source(std::span<const std::uint8_t> packet) { return address_at(packet, 12, 8); }
std::optional<proto::IpAddr> packet_destination(std::span<const std::uint8_t> packet) {
  return address_at(packet, 16, 24);
}

Result<std::shared_ptr<TunnelDevice>> TunnelDevice::open(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "opening /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "making the tunnel device " + name));
  }
  // The header's fields are little-endian on every host (where the kernel
  // cannot be told so, it reads them in the host's order).
  int little = 1;
  (void)::ioctl(fd, TUNSETVNETLE, &little);
  // Large packets from the programs' TCP and UDP, cut when read; a kernel
  // without UDP segmentation gets TCP alone, and one without either hands
  // over packets of the MTU.
  if (::ioctl(fd, TUNSETOFFLOAD, tunnel_offload_tcp | tunnel_offload_udp) < 0)
    (void)::ioctl(fd, TUNSETOFFLOAD, tunnel_offload_tcp);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "making the tunnel device " + name));
  }
  std::shared_ptr<TunnelDevice> device(new TunnelDevice(fd, wake, name));
  auto up = run_system_command("ip", {"link", "set", name, "mtu", std::to_string(tunnel_mtu), "up"});
  if (!up) return fail(std::move(up).error());
  return device;
}

TunnelDevice::TunnelDevice(int fd, int wake_fd, std::string name)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), owners_(std::make_shared<std::map<proto::IpAddr, Sink>>()) {
  reader_ = std::thread([this] { read_loop(); });
}

TunnelDevice::~TunnelDevice() {
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  reader_.join();
  ::close(wake_fd_);
  ::close(fd_);
  std::lock_guard lock(refused_mutex_);
  if (refused_.packets > reported_)
    log.warn("the tunnel {} refused {} packets: {}", name_, refused_.packets - reported_, refused_.last);
}

TunnelDevice::Refusals TunnelDevice::refused() const {
  std::lock_guard lock(refused_mutex_);
  return refused_;
}

void TunnelDevice::count_refused(std::size_t packets, int error) {
  std::lock_guard lock(refused_mutex_);
  refused_.packets += packets;
  refused_.last = error == 0 ? std::string("a part of the packet was not taken")
                             : std::error_code(error, std::generic_category()).message();
  const auto now = std::chrono::steady_clock::now();
  if (reported_ != 0 && now - reported_at_ < refusals_report_interval) return;
  log.warn("the tunnel {} refused {} packets: {}", name_, refused_.packets - reported_, refused_.last);
  reported_ = refused_.packets;
  reported_at_ = now;
}

void TunnelDevice::set_owners(std::map<proto::IpAddr, Sink> owners) {
  auto table = std::make_shared<const std::map<proto::IpAddr, Sink>>(std::move(owners));
  std::lock_guard lock(owners_mutex_);
  owners_ = std::move(table);
}

std::size_t TunnelDevice::write(std::span<const std::span<const std::uint8_t>> packets) {
  std::size_t written = 0;
  std::vector<iovec> pieces;
  std::array<std::uint8_t, max_run_header_bytes> headers;
  for (const TunnelRun& run : tunnel_runs(packets)) {
    const std::size_t header_bytes = write_run_headers(packets, run, headers);
    pieces.clear();
    pieces.push_back({headers.data(), header_bytes});
    std::size_t total = header_bytes;
    if (run.count == 1) {
      const auto packet = packets[run.first];
      pieces.push_back({const_cast<std::uint8_t*>(packet.data()), packet.size()});
      total += packet.size();
    } else {
      for (std::size_t i = run.first; i < run.first + run.count; ++i) {
        const auto segment = packets[i].subspan(tcp_payload_offset(packets[i]));
        pieces.push_back({const_cast<std::uint8_t*>(segment.data()), segment.size()});
        total += segment.size();
      }
    }
    for (;;) {
      const ssize_t n = ::writev(fd_, pieces.data(), static_cast<int>(pieces.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n >= 0 && static_cast<std::size_t>(n) == total) {
        written += run.count;
      } else {
        count_refused(run.count, n < 0 ? errno : 0);
      }
      break;
    }
  }
  return written;
}

std::shared_ptr<const std::map<proto::IpAddr, TunnelDevice::Sink>> TunnelDevice::current_owners() {
  std::lock_guard lock(owners_mutex_);
  return owners_;
}

void TunnelDevice::read_loop() {
  std::vector<std::uint8_t> buffer(read_buffer_bytes);
  while (!stopping_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    std::shared_ptr<const std::map<proto::IpAddr, Sink>> owners = current_owners();
    // Everything that is there now, then back to waiting. The owners hand
    // on what they took a piece at a time, and the rest once the device has
    // nothing more, so that neither a large read nor a steady stream keeps
    // the packets back.
    std::vector<const Sink*> took;
    auto hand_on = [&took] {
      for (const Sink* sink : took) {
        if (sink->hand_on) sink->hand_on();
      }
      took.clear();
    };
    std::size_t in_piece = 0;
    // A device that never runs dry must still let the reader stop, and let
    // a caller that came or went meanwhile be seen at the next read.
    while (!stopping_) {
      if (auto now = current_owners(); now != owners) {
        hand_on();
        in_piece = 0;
        owners = std::move(now);
      }
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)split_tunnel_read({buffer.data(), static_cast<std::size_t>(n)}, [&](std::span<const std::uint8_t> packet) {
        auto source = packet_source(packet);
        if (!source) return;
        auto owner = owners->find(*source);
        if (owner == owners->end()) return;
        const Sink* sink = &owner->second;
        sink->take(packet);
        if (std::find(took.begin(), took.end(), sink) == took.end()) took.push_back(sink);
        if (++in_piece == piece_packets) {
          hand_on();
          in_piece = 0;
        }
      });
    }
    hand_on();
  }
}

}  // namespace quorvel::net
