#pragma once
// A bounded ring between one thread that puts items in and one that takes
// them out, without a lock: each side writes only its own index, and an item
// is published by the release of the index that covers it. For packets
// handed from one thread's work to another's a few hundred thousand times a
// second, where a lock that the other side holds through a whole batch puts
// a thread to sleep for every item.
//
// One producer and one consumer at a time: callers that may push (or pop)
// from several threads keep them apart themselves. The items stay in the
// ring's slots after they are taken (moved from), so their rooms are reused.
// The slots are made at the first push: a ring that never carries anything
// (most connections' datagram rings) costs no more than its indices.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace quorvel {

template <class T>
class SpscRing {
 public:
  // Room for `capacity` items (at least one).
  explicit SpscRing(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer: false (and `item` untouched) when the ring is full.
  bool try_push(T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t next = advance(tail);
    if (next == head_cache_) {
      head_cache_ = head_.load(std::memory_order_acquire);
      if (next == head_cache_) return false;
    }
    // Made by the producer only, before the release of the first index the
    // consumer can see: the consumer reads them only past that index.
    if (!slots_) slots_ = std::make_unique<T[]>(capacity_ + 1);
    slots_[tail] = std::move(item);
    tail_.store(next, std::memory_order_release);
    return true;
  }
  bool try_push(T&& item) { return try_push(item); }

  // Consumer: the oldest item, or none while the ring is empty.
  T* front() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_cache_) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (head == tail_cache_) return nullptr;
    }
    return &slots_[head];
  }
  // Consumer: drops the item front() gave (after it was moved from).
  void pop() { head_.store(advance(head_.load(std::memory_order_relaxed)), std::memory_order_release); }

  std::optional<T> try_pop() {
    T* item = front();
    if (!item) return std::nullopt;
    std::optional<T> out(std::move(*item));
    pop();
    return out;
  }

  // Either side; exact only for the side that calls it, since the other
  // may move on meanwhile.
  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }
  std::size_t size() const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return tail >= head ? tail - head : tail + capacity_ + 1 - head;
  }

 private:
  std::size_t advance(std::size_t at) const { return at == capacity_ ? 0 : at + 1; }

  // One slot more than the capacity: a full ring never looks empty.
  const std::size_t capacity_;
  std::unique_ptr<T[]> slots_;
  // The consumer's index and its copy of the producer's, then the
  // producer's, on lines of their own so that neither side's writes evict
  // the other's.
  alignas(64) std::atomic<std::size_t> head_{0};
  std::size_t tail_cache_ = 0;
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::size_t head_cache_ = 0;
};

}  // namespace quorvel
