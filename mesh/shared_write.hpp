#pragma once
// Writing a buffer that a QUIC stream holds until the peer has it, instead
// of copying it into the stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/stream.hpp"

namespace quorvel::p2p {
class QuicSendStream;
}

namespace quorvel::mesh {

// Writes `count` bytes of `bytes` from `offset` on; the stream keeps the
// buffer alive until they are acknowledged, so the caller must not change
// them meanwhile.
Task<Result<void>> write_all_shared(p2p::QuicSendStream& quic,
                                    const std::shared_ptr<const std::vector<std::uint8_t>>& bytes, std::size_t offset,
                                    std::size_t count);

}  // namespace quorvel::mesh
