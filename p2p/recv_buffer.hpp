#pragma once
// The bytes of a stream that arrived and were not read yet, in a ring: a
// read takes bytes from the front and moves none of the others, and the
// ring grows (to twice its size, or more when one arrival needs it) only
// when the arrivals fill it. While the bytes lie from the ring's start to
// its end, arrivals extend it in place, so a buffer handed over to a reader
// and given back can be filled again without being cleared first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quorvel::p2p {

class RecvBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (head_ == 0 && size_ == ring_.size()) {
      ring_.insert(ring_.end(), data.begin(), data.end());
      size_ += data.size();
      return;
    }
    if (size_ + data.size() > ring_.size()) grow(size_ + data.size());
    const std::size_t end = (head_ + size_) % ring_.size();
    const std::size_t first = std::min(data.size(), ring_.size() - end);
    std::memcpy(ring_.data() + end, data.data(), first);
    std::memcpy(ring_.data(), data.data() + first, data.size() - first);
    size_ += data.size();
  }

  // Moves up to out.size() bytes from the front into `out`; how many.
  std::size_t take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    const std::size_t first = std::min(n, ring_.size() - head_);
    std::memcpy(out.data(), ring_.data() + head_, first);
    std::memcpy(out.data() + first, ring_.data(), n - first);
    size_ -= n;
    // An empty ring starts over at its beginning, so that the next bytes lie
    // in one stretch.
    head_ = size_ == 0 ? 0 : (head_ + n) % ring_.size();
    return n;
  }

  // Hands every byte to `out` without a copy when they lie in one stretch
  // from the ring's start; the ring goes on in the room `out` held (its
  // bytes are dropped). False, and nothing moves, otherwise.
  bool hand_over(std::vector<std::uint8_t>& out) {
    if (head_ != 0 || size_ == 0) return false;
    out.clear();
    std::swap(out, ring_);
    out.resize(size_);
    size_ = 0;
    return true;
  }

  // Drops every byte; the ring keeps its room.
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void grow(std::size_t need) {
    std::vector<std::uint8_t> bigger(std::max(need, ring_.size() * 2));
    const std::size_t first = std::min(size_, ring_.size() - head_);
    if (size_ > 0) {
      std::memcpy(bigger.data(), ring_.data() + head_, first);
      std::memcpy(bigger.data() + first, ring_.data(), size_ - first);
    }
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quorvel::p2p
