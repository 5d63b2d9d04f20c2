#pragma once
// The endpoint's one UDP socket, with batched system calls: sendmmsg with
// UDP segmentation (GSO: many equal packets in one buffer, cut by the
// kernel) and recvmmsg with receive coalescing (GRO), where the kernel has
// them. Internal to p2p/.

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/path.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p {

// Room for packets that is not cleared when it is made: the pages of a large
// one stay unbacked until a packet is written there, so that an endpoint
// that moves little data holds little memory (a process with thousands of
// endpoints, a device with one quiet connection).
class ScratchBuffer {
 public:
  // Makes room for at least n bytes; what was there is not kept.
  void reserve(std::size_t n) {
    if (size_ >= n) return;
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    size_ = n;
  }
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// One received packet (GRO batches are split before they are handed on).
struct Datagram {
  std::span<const std::uint8_t> data;
  SocketAddr from;
};

// What one receive read: its packets, and the buffer that holds their bytes,
// shared by whoever keeps some of them to read later (the connections they
// belong to); the socket receives into that buffer again only once nobody
// holds it. Null when the packets lie in the socket's own buffer, which the
// next receive overwrites.
struct Received {
  std::vector<Datagram> datagrams;
  std::shared_ptr<const void> holder;
  // Where datagrams went that the network answered with "port unreachable"
  // or "host unreachable" (ICMP), each once: a peer's process or machine
  // that is gone.
  std::vector<SocketAddr> unreachable;
};

class UdpSocket {
 public:
  static constexpr std::size_t max_segments = 64;
  static constexpr std::size_t max_gso_bytes = 65000;
  // Receive buffers shared with connections at most: a connection that is
  // behind in its work holds the ones it has packets in until it reads
  // them, and it must not make the endpoint's memory grow with its queue.
  static constexpr std::size_t shared_receive_buffers = 4;

  // `largest_datagram`: what a receive slot must hold whole where the
  // kernel does not coalesce (with coalescing a slot holds 64 KiB anyway);
  // `coalesce` false leaves receive coalescing off, as on kernels without it.
  UdpSocket(boost::asio::any_io_executor ex, SocketAddr bind_addr, std::size_t largest_datagram = 2048,
            bool coalesce = true);
  Result<void> open();
  // Where the next open() binds (after an open() that failed).
  void rebind(SocketAddr bind_addr) { bind_addr_ = bind_addr; }

  // Sends transmits in order until the socket's buffer is full; returns how
  // many went (fewer than given means: wait until writable and resume). Any
  // thread may send while another receives; on a closed socket every
  // transmit counts as sent (and is lost).
  Result<std::size_t> send(std::span<const Transmit> transmits);
  // Reads what is queued (up to one batch) in place of what `out` held;
  // empty when nothing is waiting. True when the batch was full, so that
  // more may be queued behind it: a shorter one took the queue as it was,
  // and what comes later raises the socket's readiness again, so no read
  // that finds nothing is needed.
  Result<bool> receive(Received& out);

  Task<void> readable();
  Task<void> writable();
  void close();
  bool is_open() const { return socket_.is_open(); }

  SocketAddr local() const { return local_; }
  bool dual_stack() const { return dual_stack_; }
  bool gso() const { return gso_; }

 private:
  Result<std::size_t> send_one_by_one(const Transmit& t);
  // Takes the errors the kernel queued for the socket (ICMP answers to what
  // it sent) into out.unreachable; a queue left full would keep the socket
  // signalled for ever.
  void take_errors(Received& out);

  // Sends hold it shared, close() alone: a descriptor number freed by the
  // close must not be written to by a send that read it before.
  std::shared_mutex close_mu_;
  boost::asio::ip::udp::socket socket_;
  SocketAddr bind_addr_;
  SocketAddr local_;
  bool dual_stack_ = false;
  std::atomic<bool> gso_{false};  // cleared by the first send the device refuses
  bool gro_ = false;
  bool coalesce_ = true;
  std::size_t slot_bytes_ = 2048;  // of one receive slot
  std::size_t largest_datagram_ = 2048;
  // Receive buffers of one batch each, shared with the connections that
  // keep packets of it; while every one is held, receives go to the
  // socket's own buffer and are copied by whoever keeps them.
  std::vector<std::shared_ptr<ScratchBuffer>> shared_bufs_;
  ScratchBuffer recv_buf_;
};

}  // namespace quorvel::p2p
