#pragma once
// Pipe frames (ip/wire.hpp) taken straight from a reader's buffer. One read
// of a pipe brings many small frames; those it brought whole are parsed in
// place, without a wait, and only the next read of the pipe is awaited.

#include <cstdint>
#include <optional>
#include <span>

#include "base/buffered_recv.hpp"
#include "ip/wire.hpp"

namespace quorvel::ip {

// Whether `pipe` has read the next frame whole already (a length over the
// bound never is: read_pipe_frame refuses it).
bool pipe_frame_buffered(const BufferedRecv& pipe);
// That frame, taken; none when it is not there whole.
std::optional<PipeFrame> take_buffered_pipe_frame(BufferedRecv& pipe);

// The same frame where it lies in the reader's buffer, without a copy: its
// body is valid until the pipe's next read.
struct PipeFrameView {
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> body;
};
std::optional<PipeFrameView> take_buffered_pipe_frame_in_place(BufferedRecv& pipe);

}  // namespace quorvel::ip
