#pragma once
// What the network server sends one caller: packets read from the tunnel
// (at most 1024 waiting; more are dropped, as a full device queue drops
// them) and messages (never dropped: they are few). The tunnel's reader
// thread puts packets, each written at once as its pipe frame behind the
// others, and the server's tasks put messages; the caller's writer task
// takes everything that waits in one go and writes it as one batch,
// messages first.
//
// The reader hands its packets on a piece of a burst at a time. When
// nothing waits before them and the writer is idle, it writes the piece to
// the pipe itself, as far as the pipe takes it without waiting, which spares
// the packets a wake-up of the writer's thread; whatever the pipe does not
// take waits for the writer, and the rest of a frame the pipe took a part of
// goes before any message.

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
  // The pipe's connected socket, which hand_on may write while the writer
  // is idle. It must stay open until close().
  void use_pipe(int fd);
  // Queues the packet without waking the writer: it waits for hand_on (or
  // for the writer's next look). False when it was dropped (full, or
  // closed).
  bool hold_packet(std::span<const std::uint8_t> packet);
  // The packets held so far go on: written at once, or the writer is woken.
  void hand_on();
  void put_message(ip::NetMessage message);
  // Wakes the writer, which ends once it has taken what was put before; the
  // pipe is not written here any more once it returns.
  void close();

  struct Batch {
    // Bytes at the front of `frames` that end a frame the pipe already
    // took the beginning of: they go before the messages.
    std::size_t unfinished = 0;
    std::vector<ip::NetMessage> messages;
    // The packets' pipe frames, in order, ready to be written.
    std::vector<std::uint8_t> frames;
  };
  // Waits until something is there and takes all of it; the batch's frames
  // go to the outbox in exchange, emptied, to be filled again without new
  // room. The writer counts as busy from its return until the next call.
  // False once closed and empty.
  Task<bool> take(Batch& batch);

  // The caller's writer: writes what the outbox gathers, a batch at a time
  // (the end of a frame that the tunnel's reader began, the messages, then
  // the packets' frames as they are), until it is closed and empty or the
  // pipe fails.
  Task<void> write_out(SendStream& pipe);

 private:
  // With the lock held: writes the frames to the pipe as far as it takes
  // them without waiting; true when nothing is left for the writer.
  bool write_frames_here();

  std::mutex mutex_;
  std::deque<ip::NetMessage> messages_;
  std::vector<std::uint8_t> frames_;
  std::size_t unfinished_ = 0;
  std::size_t packets_ = 0;
  bool closed_ = false;
  bool held_ = false;
  bool writing_ = false;
  int pipe_ = -1;
  Notifier notifier_;
};

}  // namespace quorvel::net
