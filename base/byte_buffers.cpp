#include "base/byte_buffers.hpp"

namespace quorvel {
namespace {

// Two bursts of a link's packets, some 170 KiB a thread for datagrams of
// 1.3 KB and never more than 512 KiB; room for a datagram of the largest
// packet the endpoints send between machines.
constexpr std::size_t kept_buffers = 128;
constexpr std::size_t largest_kept_bytes = 4096;

std::vector<std::vector<std::uint8_t>>& kept() {
  thread_local std::vector<std::vector<std::uint8_t>> buffers;
  return buffers;
}

}  // namespace

std::vector<std::uint8_t> copy_into_kept_buffer(std::span<const std::uint8_t> bytes) {
  auto& buffers = kept();
  if (buffers.empty() || bytes.size() > largest_kept_bytes) return {bytes.begin(), bytes.end()};
  std::vector<std::uint8_t> out = std::move(buffers.back());
  buffers.pop_back();
  out.assign(bytes.begin(), bytes.end());
  return out;
}

void keep_buffer(std::vector<std::uint8_t>&& buffer) {
  auto& buffers = kept();
  if (buffer.capacity() == 0 || buffer.capacity() > largest_kept_bytes || buffers.size() >= kept_buffers) {
    std::vector<std::uint8_t>().swap(buffer);
    return;
  }
  if (buffers.capacity() == 0) buffers.reserve(kept_buffers);
  buffer.clear();
  buffers.push_back(std::move(buffer));
}

}  // namespace quorvel
