#pragma once
// The endpoint's one UDP socket, with batched system calls: sendmmsg with
// UDP segmentation (GSO: many equal packets in one buffer, cut by the
// kernel) and recvmmsg with receive coalescing (GRO), where the kernel has
// them. Internal to p2p/.

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/path.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p {

// One received packet (GRO batches are split before they are handed on).
struct Datagram {
  std::span<const std::uint8_t> data;
  SocketAddr from;
};

class UdpSocket {
 public:
  static constexpr std::size_t max_segments = 64;
  static constexpr std::size_t max_gso_bytes = 65000;

  UdpSocket(boost::asio::any_io_executor ex, SocketAddr bind_addr);
  Result<void> open();

  // Sends transmits in order until the socket's buffer is full; returns how
  // many went (fewer than given means: wait until writable and resume).
  Result<std::size_t> send(std::span<const Transmit> transmits);
  // Reads what is queued (up to one batch); empty when nothing is waiting.
  Result<void> receive(std::vector<Datagram>& out);

  Task<void> readable();
  Task<void> writable();
  void close();
  bool is_open() const { return socket_.is_open(); }

  SocketAddr local() const { return local_; }
  bool dual_stack() const { return dual_stack_; }
  bool gso() const { return gso_; }

 private:
  Result<std::size_t> send_one_by_one(const Transmit& t);

  boost::asio::ip::udp::socket socket_;
  SocketAddr bind_addr_;
  SocketAddr local_;
  bool dual_stack_ = false;
  bool gso_ = false;
  bool gro_ = false;
  std::vector<std::uint8_t> recv_buf_;
};

}  // namespace quorvel::p2p
