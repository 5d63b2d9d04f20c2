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

std::optional<PipeFrame> take_buffered_pipe_frame(BufferedRecv& pipe) {
  if (!pipe_frame_buffered(pipe)) return std::nullopt;
  const auto bytes = pipe.peek();
  const auto body = bytes.subspan(pipe_header_bytes, body_length(bytes));
  // A packet's buffer is one the connection that sends it gives back.
  auto buffer = take_recycled_buffer(body.size());
  buffer.assign(body.begin(), body.end());
  PipeFrame frame{bytes[2], std::move(buffer)};
  pipe.skip(pipe_header_bytes + body.size());
  return frame;
}

}  // namespace quorvel::ip
