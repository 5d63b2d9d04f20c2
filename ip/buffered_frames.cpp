#include "ip/buffered_frames.hpp"

#include "base/recycled_buffers.hpp"

namespace quorvel::ip {

namespace {

std::size_t body_length(std::span<const std::uint8_t> bytes) { return (std::size_t{bytes[0]} << 8) | bytes[1]; }

}  // namespace

bool pipe_frame_buffered(const BufferedRecv& pipe) {
  const auto bytes = pipe.peek();
  if (bytes.size() < pipe_header_bytes) return false;
  const std::size_t len = body_length(bytes);
  return len <= max_pipe_body_bytes && bytes.size() >= pipe_header_bytes + len;
}

std::optional<PipeFrameView> take_buffered_pipe_frame_in_place(BufferedRecv& pipe) {
  if (!pipe_frame_buffered(pipe)) return std::nullopt;
  const auto bytes = pipe.peek();
  PipeFrameView frame{bytes[2], bytes.subspan(pipe_header_bytes, body_length(bytes))};
  // Taking leaves the bytes where they are until the next read.
  pipe.skip(pipe_header_bytes + frame.body.size());
  return frame;
}

std::optional<PipeFrame> take_buffered_pipe_frame(BufferedRecv& pipe) {
  auto in_place = take_buffered_pipe_frame_in_place(pipe);
  if (!in_place) return std::nullopt;
  // A packet's buffer is one the connection that sends it gives back.
  auto buffer = take_recycled_buffer(in_place->body.size());
  buffer.assign(in_place->body.begin(), in_place->body.end());
  return PipeFrame{in_place->kind, std::move(buffer)};
}

}  // namespace quorvel::ip
