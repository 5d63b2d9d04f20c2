/*
 * Serves reads from bytes fetched earlier and goes to the inner stream only when none are left, so
 * a call may return fewer bytes than asked for.
 */
#include "base/buffered_recv.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel {

BufferedRecv::BufferedRecv(std::unique_ptr<RecvStream> inner, std::size_t capacity)
    : inner_(std::move(inner)), buffer_(std::max<std::size_t>(capacity, 1)) {}

Task<Result<std::size_t>> BufferedRecv::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (start_ == end_) {
    // A read at least as large as the buffer gains nothing from it.
    if (buf.size() >= buffer_.size()) co_return co_await inner_->read_some(buf);
    auto got = co_await inner_->read_some(buffer_);
    if (!got) co_return fail(std::move(got).error());
    if (*got == 0) co_return std::size_t{0};
    start_ = 0;
    end_ = *got;
  }
  // With 10 bytes buffered and room for 4, this copies 4 and leaves 6 for the next call.
  const std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buffer_.data() + start_, n);
  start_ += n;
  co_return n;
}

}  // namespace quorvel
