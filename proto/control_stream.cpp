#include "proto/control_stream.hpp"

#include "proto/frame.hpp"

namespace quorvel::proto {

Decoded<std::optional<WatchEvent>> read_watch_event(std::span<const std::uint8_t> body) {
  auto event = decode_control_stream_message(body);
  if (event) return std::optional<WatchEvent>(std::move(*event));
  if (is_newer_kind(body, std::variant_size_v<WatchEvent>)) return std::optional<WatchEvent>{};
  return quorvel::unexpected<DecodeError>(event.error());
}

Decoded<WatchEvent> decode_control_stream_message(std::span<const std::uint8_t> body) {
  return decode_body<WatchEvent>(body);
}

}  // namespace quorvel::proto
