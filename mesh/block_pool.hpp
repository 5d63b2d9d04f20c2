// Buffers of the packed stream's block size that a transfer reads file data
// straight into: the stream sends from them and holds each until the peer
// acknowledged it, and a buffer the stream let go is read into again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "mesh/packed_stream.hpp"

namespace quorvel::mesh {

class BlockPool {
 public:
  std::shared_ptr<std::vector<std::uint8_t>> take() {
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

 private:
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> blocks_;
};

}  // namespace quorvel::mesh
