#include "net/server/outbox.hpp"

#include <utility>

#include "ip/wire.hpp"

namespace quorvel::net {

bool Outbox::hold_packet(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (closed_ || packets_ >= outbox_packets || !ip::append_pipe_frame(ip::PipeKind::raw, packet, frames_)) {
    ++dropped_;
    return false;
  }
  ++packets_;
  held_ = true;
  return true;
}

void Outbox::release_held() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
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
  }
  notifier_.notify_all();
}

Task<bool> Outbox::take(Batch& batch) {
  for (;;) {
    const auto seen = notifier_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (!messages_.empty() || packets_ != 0) {
        batch.messages.assign(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
        messages_.clear();
        batch.frames.clear();
        std::swap(batch.frames, frames_);
        packets_ = 0;
        held_ = false;
        co_return true;
      }
      if (closed_) co_return false;
    }
    co_await notifier_.wait(seen);
  }
}

std::size_t Outbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace quorvel::net
