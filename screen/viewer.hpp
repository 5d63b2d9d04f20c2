#pragma once
// The viewer's side of a screen stream: the reader that assembles each
// picture from its parts under the limits below, the unpacking of its JPEG
// parts (on the blocking pool, spread over at most four threads) and the
// RGBA frame buffer the tiles are painted into. Everything the machine sends
// is untrusted: a bad picture ends the reader with a text, never more.
//
// Limits of one picture: 1 to 33,177,600 pixels; at most 4096 parts of at
// least one byte and 64 MiB together, covering no more than the picture
// once decoded; at most 8192 messages from its
// FrameStart up to its FrameEnd; every frame at most 16 MiB.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/screen_msg.hpp"

namespace quorvel::screen {

inline constexpr std::uint64_t max_picture_pixels = 33'177'600;
inline constexpr std::size_t max_picture_parts = 4096;
inline constexpr std::size_t max_picture_messages = 8192;
inline constexpr std::uint64_t max_picture_jpeg_bytes = 64ull * 1024 * 1024;

struct PicturePart {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::vector<std::uint8_t> jpeg;
};

// A decoded part: RGBA rows, 4 bytes a pixel, alpha 255.
struct Tile {
  std::uint64_t x = 0, y = 0;
  std::uint64_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// One part, limited to the room right of and below its place.
Result<Tile> decode_tile(const PicturePart& part, std::uint64_t width, std::uint64_t height);
Result<std::vector<Tile>> decode_tile_chunk(std::span<const PicturePart> parts, std::uint64_t width,
                                            std::uint64_t height);
// Parts in chunks of `chunk` (at least 1), each chunk on a thread of its
// own; the tiles in part order, or the first failing chunk's error.
Result<std::vector<Tile>> unpack_frame(std::span<const PicturePart> parts, std::size_t chunk, std::uint64_t width,
                                       std::uint64_t height);
// What the reader runs on the blocking pool: one thread for up to one part,
// else four chunks at most. Parts that together cover more pixels than the
// picture are refused before any is decoded.
Result<std::vector<Tile>> decode_picture(std::span<const PicturePart> parts, std::uint64_t width,
                                         std::uint64_t height);

// The remote screen as the viewer has it, shared with whoever shows it.
struct ScreenView {
  mutable std::mutex mutex;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4
  std::uint64_t pictures = 0;      // pictures painted so far
  std::uint64_t last_seq = 0;      // the number of the last one
  std::vector<proto::MonitorInfo> monitors;
  std::uint32_t monitor = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_at;
  std::optional<proto::CursorShape> cursor_shape;
  std::optional<std::string> copied;
  std::optional<std::string> notice;
  // The helper's last word, when it gave one (Problem).
  std::optional<std::string> problem;
  // What was painted since whoever shows the view last took it: left, top,
  // right and bottom edges (right and bottom past the last pixel).
  std::optional<std::array<std::uint32_t, 4>> changed;
  // Called after each change with the lock released; set before the reader
  // starts and never after (a repaint of the window that shows the view).
  std::function<void()> on_change;

  // Paints tiles of a picture of this size (a new size starts black).
  void paint(std::uint32_t w, std::uint32_t h, const std::vector<Tile>& tiles, std::uint64_t seq);
  void apply(const proto::ScreenUpdate& message);

 private:
  void apply_locked(const proto::ScreenUpdate& message);
};

// How the reader ended: the input side closed (the viewer went), or the
// stream ended or failed or a picture was refused (with its text).
struct ReaderEnd {
  bool inputs_closed = false;
  std::string text;
};

// Serves one connection's stream: pictures and side messages into `view`,
// an Ack for every painted picture, and the viewer's input items, until
// either side ends.
Task<ReaderEnd> read_screen_frames(ScreenView& view, Channel<proto::ScreenInput> inputs, SendStream& send,
                                   RecvStream& recv);

// The frame half alone (for tests and fuzzing): reads until the stream
// ends or a picture fails; painted pictures are acknowledged through `acks`.
Task<std::string> read_pictures(ScreenView& view, RecvStream& recv, Channel<proto::ScreenInput>* acks);

}  // namespace quorvel::screen
