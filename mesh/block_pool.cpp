/*
 * Fills blocks from a file with one scattered read, hashing the bytes on the way, and sends blocks
 * on a stream; the length of a block tells the writer how much of it is data.
 */
#include "mesh/block_pool.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quorvel::mesh {

BlocksRead read_into_blocks(int fd, std::span<const Block> blocks, std::uint64_t at, crypto::Blake3Hasher& hasher) {
  std::array<iovec, max_blocks_per_read> iov{};
  const std::size_t count = std::min(blocks.size(), max_blocks_per_read);
  for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{blocks[i]->data(), blocks[i]->size()};
  ssize_t n;
  do {
    n = ::preadv(fd, iov.data(), int(count), off_t(at));
  } while (n < 0 && errno == EINTR);
  // Saves errno at once, before the resizing and hashing below can change it.
  const BlocksRead read{n, n < 0 ? errno : 0};
  std::size_t got = n > 0 ? std::size_t(n) : 0;
  // Three blocks of 100 bytes and a read of 150 end with lengths 100, 50 and 0. Blocks past the
  // count, and all of them after a failed read, become empty.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t len = std::min(got, i < count ? blocks[i]->size() : 0);
    blocks[i]->resize(len);
    if (len > 0) hasher.update(std::span<const std::uint8_t>(blocks[i]->data(), len));
    got -= len;
  }
  return read;
}

Task<Result<void>> write_blocks(SendStream& send, std::span<const Block> blocks) {
  auto* packed = dynamic_cast<PackedSend*>(&send);
  for (const auto& block : blocks) {
    if (block->empty()) break;
    // Shares the buffer instead of copying it; while this reference lives, BlockPool::take passes
    // the block over.
    const std::shared_ptr<const std::vector<std::uint8_t>> held = block;
    Result<void> written;
    if (packed) {
      written = co_await packed->write_block(held);
    } else {
      written = co_await write_all(send, *held);
    }
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

}  // namespace quorvel::mesh
