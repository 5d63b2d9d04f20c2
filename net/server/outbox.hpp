#pragma once
// What the network server sends one caller: packets read from the tunnel
// (at most 1024 waiting; more are dropped, as a full device queue drops
// them) and messages (never dropped: they are few). The tunnel's reader
// thread puts packets, each written at once as its pipe frame behind the
// others, and the server's tasks put messages; the caller's writer task
// takes everything that waits in one go and writes it as one batch. The
// reader thread holds the packets of one burst back from the writer and
// wakes it once the burst is over.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/notifier.hpp"
#include "base/stream.hpp"
#include "ip/net_pipe.hpp"

namespace quorvel::net {

inline constexpr std::size_t outbox_packets = 1024;

class Outbox {
 public:
  // Queues the packet without waking the writer: it waits for release_held
  // (or for the writer's next look). False when it was dropped (full, or
  // closed).
  bool hold_packet(std::span<const std::uint8_t> packet);
  void release_held();
  void put_message(ip::NetMessage message);
  // Wakes the writer, which ends once it has taken what was put before.
  void close();

  struct Batch {
    std::vector<ip::NetMessage> messages;
    // The packets' pipe frames, in order, ready to be written.
    std::vector<std::uint8_t> frames;
  };
  // Waits until something is there and takes all of it, messages first;
  // the batch's frames go to the outbox in exchange, emptied, to be filled
  // again without new room. False once closed and empty.
  Task<bool> take(Batch& batch);

  std::size_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ip::NetMessage> messages_;
  std::vector<std::uint8_t> frames_;
  std::size_t packets_ = 0;
  bool closed_ = false;
  std::size_t dropped_ = 0;
  bool held_ = false;
  Notifier notifier_;
};

}  // namespace quorvel::net
