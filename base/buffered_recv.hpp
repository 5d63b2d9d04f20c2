#pragma once
// A receive half with a buffer in front: one read of the stream below fills
// up to `capacity` bytes, and small reads (a frame's header, then its body)
// are served from it. Pipes that carry many small frames read them with a
// system call per batch instead of two per frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/stream.hpp"

namespace quorvel {

class BufferedRecv final : public RecvStream {
 public:
  BufferedRecv(std::unique_ptr<RecvStream> inner, std::size_t capacity);

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;

  // Bytes read from below that no caller has taken yet.
  std::size_t buffered() const { return end_ - start_; }
  // Those bytes, valid until the next read.
  std::span<const std::uint8_t> peek() const { return {buffer_.data() + start_, end_ - start_}; }
  // Takes the first `n` of them (at most buffered()) as read, for a caller
  // that used them from peek(): a frame parsed in place costs no wait.
  void skip(std::size_t n) { start_ += std::min(n, end_ - start_); }

 private:
  std::unique_ptr<RecvStream> inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvel
