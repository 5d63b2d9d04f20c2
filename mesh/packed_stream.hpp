#pragma once
// Packed agent streams. On a "quorvel/agent/4/packed" connection each
// direction of every bidirectional stream is a sequence of blocks; on
// "quorvel/agent/4" the same streams carry their bytes unchanged. Frames are
// written into and read out of the halves exactly as on a plain stream; blocks
// lie underneath and need not line up with frames.
//
//   offset 0   4 bytes   header, unsigned 32-bit big-endian:
//                          bit 31      set: the body is zstd-packed
//                          bits 0-30   body length L, 1 <= L <= 65888
//   offset 4   L bytes   body: raw bytes, or the next piece of the direction's
//                        one zstd frame
//
// A block carries at most 65536 bytes of data. The packed bodies of one
// direction are consecutive pieces of a single zstd frame made by one
// compression context (window log 20, no dictionary): each piece ends at a
// compressor flush, so it decodes completely on arrival, and the frame is
// never ended. Raw blocks bypass the compressor. 65888 is zstd's worst case
// for 65536 bytes (65824) plus 64.
//
// The sender sends raw what is under 64 bytes, what begins like a compressed
// file format (and then the next 64 blocks of at least 64 bytes), and, with a
// back-off of 4 doubling up to 64 blocks, what did not shrink by a sixteenth.
// The level is set by the first packed block of a direction: 3 under 32768
// bytes, otherwise 1.
//
// Each half is owned by one task at a time; the two halves share nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view agent_protocol = "quorvel/agent/4";
inline constexpr std::string_view packed_agent_protocol = "quorvel/agent/4/packed";

// The most data one block carries (the sender's block size, and the most a
// packed body may decode to).
inline constexpr std::size_t max_block_data_bytes = 65536;
// The longest body a receiver accepts, raw or packed.
inline constexpr std::size_t max_block_body_bytes = 65888;
// The header bit that marks a packed body.
inline constexpr std::uint32_t packed_block_bit = 0x8000'0000u;

// The sending half. Writes gather bytes; a flush (which the frame writer does
// after every frame) or 65536 gathered bytes make them into one block.
class PackedSend final : public SendStream {
 public:
  // Plain (`packed` false): every call goes to `inner` unchanged.
  PackedSend(std::unique_ptr<SendStream> inner, bool packed);
  ~PackedSend() override;
  PackedSend(const PackedSend&) = delete;
  PackedSend& operator=(const PackedSend&) = delete;

  // Takes up to 65536 - pending bytes; when 65536 are already pending it
  // sends them as a block first.
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  // Makes the pending bytes into one block and writes it all to the stream.
  Task<Result<void>> flush() override;
  // Sends what is pending, then finishes the stream: bytes written before a
  // finish are never dropped.
  Task<Result<void>> finish() override;
  // Sends what is pending, then all of `block` (at most 65536 bytes) as one
  // block of its own, packed or raw by the same rules as written bytes. A
  // QUIC stream beneath sends a raw body of 16 KiB or more out of `block`
  // itself and holds it until the peer acknowledged it, instead of a copy
  // (on a plain connection every block goes so): it must not change while
  // it is held. On any other stream it is copied.
  Task<Result<void>> write_block(const std::shared_ptr<const std::vector<std::uint8_t>>& block);

  bool packed() const { return state_ != nullptr; }
  // The compression level of this direction, once its first block was packed.
  std::optional<int> level() const;
  std::size_t pending_bytes() const;

 private:
  struct State;
  std::unique_ptr<SendStream> inner_;
  std::unique_ptr<State> state_;
};

// The receiving half. A read returns bytes of one block only.
//
// Errors (all I/O errors of kind invalid_data unless said otherwise):
//   "a block has an impossible size"   L is 0 or above 65888
//   "a block cannot be unpacked"       zstd refuses the body or leaves part of it
//   "a block holds more than it may"   a packed body decodes to more than 65536 bytes
//   "early eof" (unexpected_eof)       the stream ends inside a block
// After an error the half is not to be used again.
class PackedRecv final : public RecvStream {
 public:
  PackedRecv(std::unique_ptr<RecvStream> inner, bool packed);
  ~PackedRecv() override;
  PackedRecv(const PackedRecv&) = delete;
  PackedRecv& operator=(const PackedRecv&) = delete;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;

  bool packed() const { return state_ != nullptr; }

 private:
  struct State;
  std::unique_ptr<RecvStream> inner_;
  std::unique_ptr<State> state_;
};

// Wraps the two halves of an agent stream: packed when the connection settled
// on exactly "quorvel/agent/4/packed", plain for every other name.
BiStream pack_streams(std::string_view protocol, BiStream stream);

}  // namespace quorvel::mesh
