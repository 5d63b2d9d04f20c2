#include "net/server/outbox.hpp"

namespace quorvel::net {

bool Outbox::put_packet(std::vector<std::uint8_t> packet) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || packets_.size() >= outbox_packets) {
      ++dropped_;
      return false;
    }
    // The writer waits only when both queues are empty, so only the first
    // item after that needs to wake it, unless held packets came before.
    wake = (packets_.empty() && messages_.empty()) || held_;
    held_ = false;
    packets_.push_back(std::move(packet));
  }
  if (wake) notifier_.notify_all();
  return true;
}

bool Outbox::hold_packet(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (closed_ || packets_.size() >= outbox_packets) {
    ++dropped_;
    return false;
  }
  packets_.push_back(std::move(packet));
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
      if (!messages_.empty() || !packets_.empty()) {
        batch.messages.assign(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
        batch.packets.assign(std::make_move_iterator(packets_.begin()), std::make_move_iterator(packets_.end()));
        messages_.clear();
        packets_.clear();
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
