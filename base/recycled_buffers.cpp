/*
 * Keeps spare buffers in a thread_local stack, so taking and giving back need no lock and the
 * buffer returned last is reused first.
 */
#include "base/recycled_buffers.hpp"

#include <utility>

namespace quorvel {
namespace {

std::vector<std::vector<std::uint8_t>>& kept() {
  thread_local std::vector<std::vector<std::uint8_t>> buffers;
  return buffers;
}

}  // namespace

std::vector<std::uint8_t> take_recycled_buffer(std::size_t bytes) {
  std::vector<std::uint8_t> out;
  if (bytes > recycled_buffer_bytes) {
    out.reserve(bytes);
    return out;
  }
  auto& buffers = kept();
  if (buffers.empty()) {
    out.reserve(recycled_buffer_bytes);
    return out;
  }
  out = std::move(buffers.back());
  buffers.pop_back();
  out.clear();
  return out;
}

void recycle_buffer(std::vector<std::uint8_t>&& buffer) {
  auto& buffers = kept();
  // The capacity must match exactly: a buffer reserved for 9000 bytes is freed here, and whatever
  // is kept can serve a request of up to 1536.
  if (buffer.capacity() != recycled_buffer_bytes || buffers.size() >= recycled_buffers_kept) {
    std::vector<std::uint8_t>().swap(buffer);
    return;
  }
  if (buffers.capacity() == 0) buffers.reserve(recycled_buffers_kept);
  buffers.push_back(std::move(buffer));
}

std::size_t kept_recycled_buffers() { return kept().size(); }

}  // namespace quorvel
