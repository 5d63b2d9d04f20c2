#include "net/server/outbox.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "ip/wire.hpp"

namespace quorvel::net {

namespace {

// The whole of the frame that begins at `at` (the outbox holds whole frames
// of its own making only).
std::size_t frame_bytes(std::span<const std::uint8_t> frames, std::size_t at) {
  return ip::pipe_header_bytes + ((std::size_t{frames[at]} << 8) | frames[at + 1]);
}

}  // namespace

void Outbox::use_pipe(int fd) {
  std::lock_guard lock(mutex_);
  if (!closed_) pipe_ = fd;
}

bool Outbox::hold_packet(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (closed_ || packets_ >= outbox_packets || !ip::append_pipe_frame(ip::PipeKind::raw, packet, frames_))
    return false;
  ++packets_;
  held_ = true;
  return true;
}

bool Outbox::write_frames_here() {
  std::span<const std::uint8_t> left(frames_);
  while (!left.empty()) {
    const ssize_t n = ::send(pipe_, left.data(), left.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A full pipe waits for the writer; a failed one fails the writer too.
    if (n <= 0) break;
    left = left.subspan(static_cast<std::size_t>(n));
  }
  const std::size_t sent = frames_.size() - left.size();
  if (left.empty()) {
    frames_.clear();
    unfinished_ = 0;
    packets_ = 0;
    return true;
  }
  // The frames begin after the end of a frame the pipe took a part of
  // earlier, if any; count those the pipe has taken whole now.
  std::size_t at = unfinished_;
  std::size_t gone = unfinished_ != 0 && sent >= unfinished_ ? 1 : 0;
  if (sent < unfinished_) {
    unfinished_ -= sent;
  } else {
    while (at + frame_bytes(frames_, at) <= sent) {
      at += frame_bytes(frames_, at);
      ++gone;
    }
    unfinished_ = at < sent ? at + frame_bytes(frames_, at) - sent : 0;
  }
  packets_ -= gone;
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(sent));
  return false;
}

void Outbox::hand_on() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    // The frames wait behind nothing but their own kind: the pipe may take
    // them now, in their order, while no write of the writer is under way.
    if (pipe_ >= 0 && !writing_ && messages_.empty() && write_frames_here()) return;
  }
  notifier_.notify_all();
}

void Outbox::put_message(ip::NetMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    messages_.push_back(std::move(message));
  }
  notifier_.notify_all();
}

void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pipe_ = -1;
  }
  notifier_.notify_all();
}

Task<bool> Outbox::take(Batch& batch) {
  for (;;) {
    const auto seen = notifier_.epoch();
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (!messages_.empty() || packets_ != 0) {
        batch.unfinished = std::exchange(unfinished_, 0);
        batch.messages.assign(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
        messages_.clear();
        batch.frames.clear();
        std::swap(batch.frames, frames_);
        packets_ = 0;
        held_ = false;
        writing_ = true;
        co_return true;
      }
      if (closed_) co_return false;
    }
    co_await notifier_.wait(seen);
  }
}

Task<void> Outbox::write_out(SendStream& pipe) {
  std::vector<std::uint8_t> messages;
  Batch batch;
  for (;;) {
    if (auto took = co_await take(batch); !took) break;
    const auto frames = std::span<const std::uint8_t>(batch.frames);
    if (batch.unfinished != 0) {
      auto ended = co_await write_all(pipe, frames.first(batch.unfinished));
      if (!ended) co_return;
    }
    messages.clear();
    for (const auto& message : batch.messages) (void)ip::write_wire_message(ip::NetItem::message(message), messages);
    batch.messages.clear();
    if (!messages.empty()) {
      auto told = co_await write_all(pipe, messages);
      if (!told) co_return;
    }
    auto sent = co_await write_all(pipe, frames.subspan(batch.unfinished));
    if (!sent) co_return;
  }
}

}  // namespace quorvel::net
