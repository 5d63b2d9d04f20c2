#include "ip/wire.hpp"

#include <array>

namespace quorvel::ip {

Error pipe_too_long_error() { return Error("a message that is too long", ErrorKind::invalid_data); }

Result<void> append_pipe_frame(PipeKind kind, std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out) {
  if (body.size() > max_pipe_body_bytes) return fail(pipe_too_long_error());
  // No room is asked for ahead: a buffer that takes frame after frame then
  // grows by doubling, not by one frame's worth a copy of the whole.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

Task<Result<PipeFrame>> read_pipe_frame(RecvStream& pipe) {
  std::array<std::uint8_t, pipe_header_bytes> header{};
  auto got = co_await read_exact(pipe, header);
  if (!got) co_return fail(std::move(got).error());
  std::size_t len = (std::size_t{header[0]} << 8) | header[1];
  // The body stays unread: the pipe is out of step and must be given up.
  if (len > max_pipe_body_bytes) co_return fail(pipe_too_long_error());
  PipeFrame frame{header[2], std::vector<std::uint8_t>(len)};
  if (len > 0) {
    auto body = co_await read_exact(pipe, frame.body);
    if (!body) co_return fail(std::move(body).error());
  }
  co_return frame;
}

}  // namespace quorvel::ip
