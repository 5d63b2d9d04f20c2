#include "p2p/udp.hpp"

#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <linux/errqueue.h>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quorvel::p2p {
namespace {

constexpr std::size_t recv_slots = 32;
constexpr std::size_t coalesced_slot_bytes = 65536;
constexpr std::size_t page_bytes = 4096;
constexpr int socket_buffer_bytes = 8 * 1024 * 1024;

// Room for the control messages of one transmit: its segment size and its
// hops.
constexpr std::size_t control_room = CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int));

// Points `h` at the control messages of transmit `t` (written into `room`),
// or at none: the segment size when the kernel cuts the transmit, and its
// hops when it limits them. `to` is its address in the form sent to.
void put_controls(msghdr& h, char* room, const Transmit& t, bool segmented, const SocketAddr& to) {
  std::memset(room, 0, control_room);
  h.msg_control = room;
  h.msg_controllen = control_room;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  if (segmented) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(t.segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof seg);
    c = CMSG_NXTHDR(&h, c);
  }
  if (t.hops > 0) {
    // An IPv4 peer through a socket of both families goes out as IPv4,
    // with IPv4's TTL.
    const bool v6 = to.is_v6() && !to.unmapped().is_v4();
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int hops = t.hops;
    std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
    used += CMSG_SPACE(sizeof hops);
  }
  h.msg_controllen = used;
  if (used == 0) h.msg_control = nullptr;
}

}  // namespace

UdpSocket::UdpSocket(boost::asio::any_io_executor ex, SocketAddr bind_addr, std::size_t largest_datagram,
                     bool coalesce)
    : socket_(std::move(ex)),
      bind_addr_(bind_addr),
      coalesce_(coalesce),
      largest_datagram_(std::max<std::size_t>(largest_datagram, 2048)) {}

Result<void> UdpSocket::open() {
  const int family = bind_addr_.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(Error::from_errno(errno, "opening a UDP socket"));
  if (family == AF_INET6) {
    int off = 0;
    // One socket for both families where the address allows it.
    dual_stack_ = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  }
  int size = socket_buffer_bytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The receive buffer holds what arrives while the receive loop is late: it
  // goes past the system's cap on what a program may ask for
  // (net.core.rmem_max, 208 KiB unless raised) where the program may lift it,
  // as a daemon run as root may, and is as large as the cap allows elsewhere.
  // A full send buffer loses nothing: a send waits until there is room.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // QUIC does its own path MTU discovery: packets must not be fragmented.
  int pmtud = IP_PMTUDISC_PROBE;
  if (family == AF_INET) ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof pmtud);
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtud, sizeof pmtud);
    if (dual_stack_) ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof pmtud);
  }
  // The network's word that a peer's port or machine is gone reaches an
  // unconnected socket only through its error queue.
  int recverr = 1;
  if (family == AF_INET || dual_stack_) ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &recverr, sizeof recverr);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &recverr, sizeof recverr);
  if (::bind(fd, bind_addr_.sa(), bind_addr_.len()) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "binding " + bind_addr_.text()));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  local_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);

  int probe = 0;
  socklen_t probe_len = sizeof probe;
  gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &probe, &probe_len) == 0;
  int on = 1;
  gro_ = coalesce_ && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  // Slots larger than a page cost memory only where a datagram was written:
  // an endpoint that receives ordinary packets backs one page a slot used.
  slot_bytes_ = coalesced_slot_bytes;
  if (!gro_ && largest_datagram_ <= 2048) slot_bytes_ = 2048;
  if (!gro_ && largest_datagram_ > 2048) slot_bytes_ = (largest_datagram_ + page_bytes - 1) / page_bytes * page_bytes;

  boost::system::error_code ec;
  socket_.assign(family == AF_INET ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error("opening a UDP socket: " + ec.message()));
  }
  return {};
}

Result<std::size_t> UdpSocket::send(std::span<const Transmit> transmits) {
  constexpr std::size_t batch = 16;
  std::shared_lock lock(close_mu_);
  if (!socket_.is_open()) return transmits.size();
  std::size_t done = 0;
  auto needs_cutting = [&](const Transmit& t) { return !gso_ && t.segment > 0 && t.len > t.segment; };
  while (done < transmits.size()) {
    if (needs_cutting(transmits[done])) {
      auto one = send_one_by_one(transmits[done]);
      if (!one) return fail(std::move(one).error());
      if (*one == 0) return done;
      ++done;
      continue;
    }
    std::size_t n = 0;
    while (n < batch && done + n < transmits.size() && !needs_cutting(transmits[done + n])) ++n;
    mmsghdr msgs[batch];
    iovec iovs[batch];
    alignas(cmsghdr) char controls[batch][control_room];
    SocketAddr targets[batch];
    std::memset(msgs, 0, sizeof(mmsghdr) * n);
    for (std::size_t i = 0; i < n; ++i) {
      const Transmit& t = transmits[done + i];
      targets[i] = dual_stack_ ? t.to.mapped() : t.to;
      iovs[i] = {const_cast<std::uint8_t*>(t.data), t.len};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(targets[i].sa());
      h.msg_namelen = targets[i].len();
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      put_controls(h, controls[i], t, gso_ && t.segment > 0 && t.len > t.segment, targets[i]);
    }
    int sent = ::sendmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return done;
      if (e == EINTR) continue;
      // A device without segmentation offload refuses GSO with EIO: send that
      // transmit packet by packet, and stop using GSO.
      if (e == EIO && gso_) {
        gso_ = false;
        continue;
      }
      // Unreachable or refused destinations lose the packet, as a network
      // would; QUIC notices by itself.
      if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EPERM || e == EINVAL ||
          e == EMSGSIZE || e == EAFNOSUPPORT || e == EDESTADDRREQ) {
        auto one = send_one_by_one(transmits[done]);
        if (!one) return fail(std::move(one).error());
        if (*one == 0) return done;
        ++done;
        continue;
      }
      return fail(Error::from_errno(e, "sending"));
    }
    done += static_cast<std::size_t>(sent);
    if (static_cast<std::size_t>(sent) < n) {
      // The next one failed; retry it alone to learn why.
      auto one = send_one_by_one(transmits[done]);
      if (!one) return fail(std::move(one).error());
      if (*one == 0) return done;
      ++done;
    }
  }
  return done;
}

Result<std::size_t> UdpSocket::send_one_by_one(const Transmit& t) {
  SocketAddr to = dual_stack_ ? t.to.mapped() : t.to;
  const std::size_t seg = t.segment ? t.segment : t.len;
  alignas(cmsghdr) char controls[control_room];
  for (std::size_t off = 0; off < t.len; off += seg) {
    iovec iov{const_cast<std::uint8_t*>(t.data + off), std::min(seg, t.len - off)};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to.sa());
    h.msg_namelen = to.len();
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    put_controls(h, controls, t, false, to);
    ssize_t n = ::sendmsg(socket_.native_handle(), &h, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return off == 0 ? 0 : 1;
    // Anything else loses this packet only.
  }
  return 1;
}

Result<bool> UdpSocket::receive(Received& out) {
  out.datagrams.clear();
  out.holder.reset();
  // The buffer received into last of those nobody holds any more (they
  // are kept in the order of their last use): it is the likeliest to be in
  // the cache still.
  const auto free_one =
      std::find_if(shared_bufs_.begin(), shared_bufs_.end(), [](const auto& b) { return b.use_count() == 1; });
  bool shared = true;
  if (free_one != shared_bufs_.end()) {
    // Their last reads of it come before this receive's writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::rotate(shared_bufs_.begin(), free_one, free_one + 1);
  } else if (shared_bufs_.size() < shared_receive_buffers) {
    shared_bufs_.insert(shared_bufs_.begin(), std::make_shared<ScratchBuffer>());
    shared_bufs_.front()->reserve(recv_slots * slot_bytes_);
  } else {
    shared = false;
  }
  std::uint8_t* buf = nullptr;
  if (shared) {
    out.holder = shared_bufs_.front();
    buf = shared_bufs_.front()->data();
  } else {
    recv_buf_.reserve(recv_slots * slot_bytes_);
    buf = recv_buf_.data();
  }
  const std::size_t slot = slot_bytes_;
  mmsghdr msgs[recv_slots];
  iovec iovs[recv_slots];
  sockaddr_storage names[recv_slots];
  alignas(cmsghdr) char controls[recv_slots][CMSG_SPACE(sizeof(int))];
  std::memset(msgs, 0, sizeof msgs);
  for (std::size_t i = 0; i < recv_slots; ++i) {
    iovs[i] = {buf + i * slot, slot};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = controls[i];
    msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
  }
  out.unreachable.clear();
  int n = ::recvmmsg(socket_.native_handle(), msgs, recv_slots, 0, nullptr);
  if (n < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Woken by errors alone, or by errors with the datagrams taken.
      take_errors(out);
      return false;
    }
    // An ICMP error queued on the socket surfaces here once; datagrams may
    // follow it.
    if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EMSGSIZE) {
      take_errors(out);
      return true;
    }
    if (e == EINTR) return true;
    return fail(Error::from_errno(e, "receiving"));
  }
  for (int i = 0; i < n; ++i) {
    // Cut to the slot: not the datagram that was sent, and not handed on.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    std::size_t len = msgs[i].msg_len;
    std::size_t seg = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int s = 0;
        std::memcpy(&s, CMSG_DATA(c), sizeof s);
        if (s > 0) seg = static_cast<std::size_t>(s);
      }
    }
    SocketAddr from =
        SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&names[i]), msgs[i].msg_hdr.msg_namelen).unmapped();
    const std::uint8_t* base = buf + i * slot;
    for (std::size_t off = 0; off < len; off += seg)
      out.datagrams.push_back({{base + off, std::min(seg, len - off)}, from});
  }
  return static_cast<std::size_t>(n) == recv_slots;
}

void UdpSocket::take_errors(Received& out) {
  // Bounded: the queue is short (the kernel caps it with the receive
  // buffer), and what is left raises readiness again.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage name{};
    std::uint8_t quoted[64];
    iovec iov{quoted, sizeof quoted};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof name;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(socket_.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err err{};
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      // From the network, about the peer: a closed port or a machine that
      // does not answer. A packet too large for the path is QUIC's to learn.
      const bool from_network = err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6;
      if (!from_network || (err.ee_errno != ECONNREFUSED && err.ee_errno != EHOSTUNREACH)) continue;
      // A packet sent with few hops ran out of them on its way: that says
      // nothing of the peer.
      const bool expired =
          err.ee_origin == SO_EE_ORIGIN_ICMP ? err.ee_type == ICMP_TIME_EXCEEDED : err.ee_type == ICMP6_TIME_EXCEEDED;
      if (expired) continue;
      const SocketAddr to =
          SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&name), msg.msg_namelen).unmapped();
      if (std::find(out.unreachable.begin(), out.unreachable.end(), to) == out.unreachable.end())
        out.unreachable.push_back(to);
    }
  }
}

Task<void> UdpSocket::readable() {
  co_await socket_.async_wait(boost::asio::socket_base::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
}

Task<void> UdpSocket::writable() {
  co_await socket_.async_wait(boost::asio::socket_base::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
}

void UdpSocket::close() {
  std::unique_lock lock(close_mu_);
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace quorvel::p2p
