#pragma once
// The caller's end of quorvel-net's pipe (ip/net_pipe.hpp): the daemon
// connects as Machine, the network service as Client. connect_net_pipe
// introduces the caller and agrees on a version; what follows is the caller's
// own conversation, written through a NetPipeSender and read through a
// NetPipeReceiver, which may live in two tasks.
//
// An older quorvel-net answers the introduction with its own version; the
// caller then connects again at once with that version ("quorvel-net is
// older; connecting with its version"). A newer one, or version 0, ends the
// attempt with "the network service has another version; restart both".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffered_recv.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "ip/net_pipe.hpp"

namespace quorvel::ip {

// The text of a pipe that is missing or that nobody listens on.
inline constexpr std::string_view net_not_running_text = "quorvel-net is not installed or does not run";
inline constexpr std::string_view net_other_version_text = "the network service has another version; restart both";

class NetPipeSender {
 public:
  // `pipe`: the stream's socket, for flush_without_waiting; -1 for none.
  explicit NetPipeSender(std::unique_ptr<SendStream> send, int pipe = -1);

  // Queues one frame in the sender's buffer; a body over the frame's bound
  // is refused and nothing is queued.
  Result<void> add(const CallerMessage& message);
  Result<void> add_packet(std::span<const std::uint8_t> packet);
  std::size_t buffered() const { return buffer_.size(); }
  // Writes what is queued.
  Task<Result<void>> flush();
  // Writes what is queued as far as the pipe takes it now, without a wait
  // (and without a turn of the io_context): true when all of it went, the
  // rest stays queued for flush(). While nobody else writes to the stream.
  Result<bool> flush_without_waiting();
  // add, then flush.
  Task<Result<void>> send(const CallerMessage& message);
  Task<Result<void>> send_packet(std::span<const std::uint8_t> packet);
  // Ends the sending direction: quorvel-net reads the end of the pipe.
  Task<Result<void>> finish();

 private:
  std::unique_ptr<SendStream> send_;
  int pipe_ = -1;
  std::vector<std::uint8_t> buffer_;
};

class NetPipeReceiver {
 public:
  explicit NetPipeReceiver(std::unique_ptr<RecvStream> recv);
  // The next frame: a packet from the tunnel or a message of quorvel-net.
  Task<Result<NetItem>> next();
  // Bytes already read from the pipe that next() has not given out yet: a
  // caller that answers packets writes its answers once this is zero.
  std::size_t buffered() const { return recv_.buffered(); }
  // Whether next() has a whole frame already read, so that it takes no
  // read of the pipe and never waits.
  bool frame_buffered() const;
  // That frame, taken at once (without a coroutine); none when next() would
  // have to read the pipe.
  std::optional<Result<NetItem>> take_buffered();
  // That frame when it is a packet, in a buffer of its own; none when it is
  // a message or next() would have to read the pipe.
  std::optional<std::vector<std::uint8_t>> take_buffered_packet();

 private:
  BufferedRecv recv_;
};

struct NetPipeConnection {
  std::uint16_t version = net_pipe_version;
  std::unique_ptr<NetPipeSender> sender;
  std::unique_ptr<NetPipeReceiver> receiver;
};

// Connects to the pipe at `path`, introduces the caller with `version` and
// reads quorvel-net's answer. Errors: net_not_running_text when nothing is
// there or nobody listens (other connect failures are the system's own),
// "the network service hung up" before a write or read failure, "the
// network service said something unexpected" for any answer but a version
// or a refusal, the refusal's text, net_other_version_text.
Task<Result<NetPipeConnection>> connect_net_pipe(const std::string& path, CallerRole role,
                                                 std::uint16_t version = net_pipe_version);

}  // namespace quorvel::ip
