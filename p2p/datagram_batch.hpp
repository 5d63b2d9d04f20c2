#pragma once
// Datagrams of a connection for a caller that carries many (a private link,
// a packet for each): the reader takes every one that has arrived with one
// look at the connection, instead of one wait and one lock a datagram, and
// the sender hands over a buffer it built instead of a copy.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "p2p/endpoint.hpp"

namespace quorvel::p2p {

// Connection::send_datagram, keeping `data` itself in the connection's queue.
Result<void> send_owned_datagram(const Connection& conn, std::vector<std::uint8_t> data);

// The most bytes of a header that send_owned_datagram puts before a body.
inline constexpr std::size_t max_datagram_head = 4;

// A burst of datagrams (a packet lane's packets of one read) held for their
// connections and handed over together at release(): each connection's
// ring is taken once for all of its datagrams in the burst, and the
// connection hears of them with one visit to its strand, instead of a lock
// a datagram. Each datagram is checked when held, as send_owned_datagram
// checks it, and goes as send_owned_datagram's would: in the order held,
// the oldest dropped once the connection's line is full. Datagram sizes
// and datagram_send_room count a burst's datagrams only once released.
// For one thread at a time.
class DatagramBurst {
 public:
  DatagramBurst() = default;
  DatagramBurst(const DatagramBurst&) = delete;
  DatagramBurst& operator=(const DatagramBurst&) = delete;
  ~DatagramBurst() { release(); }

  Result<void> hold(const Connection& conn, std::span<const std::uint8_t> head, std::vector<std::uint8_t> body);
  void release();
  bool empty() const { return held_.empty(); }

 private:
  struct Held {
    ConnCore* core = nullptr;
    std::array<std::uint8_t, max_datagram_head> head{};
    std::uint8_t head_len = 0;
    std::vector<std::uint8_t> body;
  };
  std::vector<Held> held_;
  // The connections the burst holds datagrams for, kept until released.
  std::vector<std::shared_ptr<ConnCore>> cores_;
};

// As above for the datagram `head` (at most max_datagram_head bytes) then
// `body`: a packet goes behind a header of its own kind without being copied
// into a new buffer.
Result<void> send_owned_datagram(const Connection& conn, std::span<const std::uint8_t> head,
                                 std::vector<std::uint8_t> body);

// Every datagram that has arrived (at most `most`), in order, appended to
// `out`; waits while none has. Errors as read_datagram's.
Task<Result<void>> read_datagrams(const Connection& conn, std::vector<std::vector<std::uint8_t>>& out,
                                  std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace quorvel::p2p
