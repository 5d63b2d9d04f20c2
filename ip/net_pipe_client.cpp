/*
 * Opens the pipe to quorvel-net, settles the version and then moves frames in both directions.
 * connect_net_pipe splits one socket into a sender and a receiver, makes the introduction through
 * them and hands both over once the versions match. The sender gathers encoded frames in a single
 * buffer, which either flush empties in order. The receiver reads through a buffer of its own, so
 * frames that have already arrived can be taken without a coroutine.
 */
#include "ip/net_pipe_client.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "base/log.hpp"
#include "ip/buffered_frames.hpp"
#include "ip/local.hpp"

namespace quorvel::ip {

namespace {

const Logger log = log_for("quorvel_mesh::ip");

// Frames are small; one read takes as many as fit.
constexpr std::size_t receive_buffer_bytes = 65536;

Error hung_up(Error cause) { return std::move(cause).context("the network service hung up"); }

}  // namespace

// `pipe` is only borrowed: this class never closes it, and the number is valid only while the
// stream keeps the socket open.
NetPipeSender::NetPipeSender(std::unique_ptr<SendStream> send, int pipe) : send_(std::move(send)), pipe_(pipe) {}

Result<void> NetPipeSender::add(const CallerMessage& message) {
  return write_wire_message(CallerItem::message(message), buffer_);
}

Result<void> NetPipeSender::add_packet(std::span<const std::uint8_t> packet) {
  return append_pipe_frame(PipeKind::raw, packet, buffer_);
}

Task<Result<void>> NetPipeSender::flush() {
  if (buffer_.empty()) co_return Result<void>{};
  auto written = co_await write_all(*send_, buffer_);
  // Cleared even when the write failed: part of the bytes may have gone, and sending them again
  // would break the framing. A frame added while the write is suspended would be lost here too, so
  // add nothing until flush() is done.
  buffer_.clear();
  if (!written) co_return fail(std::move(written).error());
  co_return co_await send_->flush();
}

// Without a socket (-1) nothing is sent, and the result is true only if nothing was queued.
Result<bool> NetPipeSender::flush_without_waiting() {
  std::size_t sent = 0;
  while (pipe_ >= 0 && sent < buffer_.size()) {
    // MSG_NOSIGNAL turns a closed pipe into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(pipe_, buffer_.data() + sent, buffer_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return fail(Error::from_errno(errno));
    sent += static_cast<std::size_t>(n);
  }
  // With 3000 bytes queued and 2000 taken before EAGAIN, the last 1000 stay and the result is
  // false. They may begin in the middle of a frame, so they must be the next bytes on the pipe.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(sent));
  return buffer_.empty();
}

Task<Result<void>> NetPipeSender::send(const CallerMessage& message) {
  auto added = add(message);
  if (!added) co_return fail(std::move(added).error());
  co_return co_await flush();
}

Task<Result<void>> NetPipeSender::send_packet(std::span<const std::uint8_t> packet) {
  auto added = add_packet(packet);
  if (!added) co_return fail(std::move(added).error());
  co_return co_await flush();
}

Task<Result<void>> NetPipeSender::finish() { co_return co_await send_->finish(); }

NetPipeReceiver::NetPipeReceiver(std::unique_ptr<RecvStream> recv)
    : recv_(std::move(recv), receive_buffer_bytes) {}

bool NetPipeReceiver::frame_buffered() const { return pipe_frame_buffered(recv_); }

// An empty optional means no whole frame is buffered; an error inside it means a frame was taken
// but could not be read as an item.
std::optional<Result<NetItem>> NetPipeReceiver::take_buffered() {
  auto frame = take_buffered_pipe_frame(recv_);
  if (!frame) return std::nullopt;
  return pipe_item_of<NetMessage>(std::move(*frame));
}

std::optional<std::vector<std::uint8_t>> NetPipeReceiver::take_buffered_packet() {
  // The third byte of a frame is its kind. It is read only once a whole frame is buffered, and a
  // message is left in place for next() or take_buffered().
  if (!pipe_frame_buffered(recv_) || recv_.peek()[2] != static_cast<std::uint8_t>(PipeKind::raw)) return std::nullopt;
  auto frame = take_buffered_pipe_frame(recv_);
  if (!frame) return std::nullopt;
  return std::move(frame->body);
}

Task<Result<NetItem>> NetPipeReceiver::next() { co_return co_await read_wire_message<NetMessage>(recv_); }

Task<Result<NetPipeConnection>> connect_net_pipe(const std::string& path, CallerRole role, std::uint16_t version) {
  std::uint16_t sending = version;
  // Each further round uses a lower version that is at least 1, so the loop ends: from 3 there are
  // at most three connections.
  for (;;) {
    auto socket = co_await connect_local_socket(path);
    if (!socket) {
      const ErrorKind kind = socket.error().kind();
      if (kind == ErrorKind::not_found || kind == ErrorKind::connection_refused) {
        co_return fail(std::string(net_not_running_text));
      }
      co_return fail(std::move(socket).error());
    }
    socket->widen_send_buffer(net_pipe_send_buffer_bytes);
    // Taken before split(), which moves the socket away.
    const int pipe = socket->native_handle();
    auto [send, recv] = std::move(*socket).split();
    NetPipeConnection connection{sending, std::make_unique<NetPipeSender>(std::move(send), pipe),
                                 std::make_unique<NetPipeReceiver>(std::move(recv))};
    const CallerMessage introduce = caller_message::Introduce{sending, role};
    auto introduced = co_await connection.sender->send(introduce);
    if (!introduced) co_return fail(hung_up(std::move(introduced).error()));
    auto answer = co_await connection.receiver->next();
    if (!answer) co_return fail(hung_up(std::move(answer).error()));
    const NetMessage* message = answer->as_message();
    if (message) {
      if (const auto* refusal = std::get_if<net_message::PipeRefusal>(message)) co_return fail(refusal->text);
    }
    // A packet instead of a message leaves `message` null and ends up as the unexpected answer
    // too.
    const auto* agreed = message ? std::get_if<net_message::PipeVersion>(message) : nullptr;
    if (!agreed) co_return fail("the network service said something unexpected");
    // connection.version may be lower than the caller asked for; first_version_of tells which
    // messages it can carry.
    if (agreed->version == sending) co_return connection;
    if (agreed->version == 0 || agreed->version > sending) co_return fail(std::string(net_other_version_text));
    log.info("quorvel-net is older; connecting with its version version={}", agreed->version);
    // Sending 3 and hearing 1 leads to a second connection that introduces itself with 1. A new
    // one is needed because quorvel-net ends the connection after naming another version.
    sending = agreed->version;
  }
}

}  // namespace quorvel::ip
