// Buffers of the packed stream's block size that a transfer reads file data
// straight into: the stream sends from them and holds each until the peer
// acknowledged it, and a buffer the stream let go is read into again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/blake3.hpp"
#include "mesh/packed_stream.hpp"

namespace quorvel::mesh {

using Block = std::shared_ptr<std::vector<std::uint8_t>>;

class BlockPool {
 public:
  Block take() {
    for (auto& block : blocks_) {
      if (block.use_count() != 1) continue;
      // The stream's last hold went on another thread: its reads of the
      // bytes come before this thread writes them again.
      std::atomic_thread_fence(std::memory_order_acquire);
      block->resize(max_block_data_bytes);
      return block;
    }
    blocks_.push_back(std::make_shared<std::vector<std::uint8_t>>(max_block_data_bytes));
    return blocks_.back();
  }

  // As many blocks as `want` bytes need, the last one cut to what is left.
  void take_for(std::vector<Block>& blocks, std::size_t want) {
    blocks.resize((want + max_block_data_bytes - 1) / max_block_data_bytes);
    for (auto& block : blocks) block = take();
    if (!blocks.empty()) blocks.back()->resize(want - (blocks.size() - 1) * max_block_data_bytes);
  }

 private:
  std::vector<Block> blocks_;
};

// The most blocks that one read fills.
inline constexpr std::size_t max_blocks_per_read = 16;

// One read into blocks: its count, and errno when it is negative.
struct BlocksRead {
  ssize_t n = 0;
  int error = 0;
};

// Reads from `at` into the blocks (at most max_blocks_per_read), each as
// long as it is, with one preadv and hashes what came; each block is cut to the bytes it got. Blocking.
BlocksRead read_into_blocks(int fd, std::span<const Block> blocks, std::uint64_t at, crypto::Blake3Hasher& hasher);

// Writes the blocks in order up to the first empty one; on a peer's stream
// without a copy.
Task<Result<void>> write_blocks(SendStream& send, std::span<const Block> blocks);

}  // namespace quorvel::mesh
