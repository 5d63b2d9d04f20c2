#include "screen/viewer.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "proto/frame.hpp"

namespace quorvel::screen {
namespace {

namespace up = proto::screen_update;

const Logger& log() {
  static const Logger l = log_for("quorvel::viewer");
  return l;
}

struct Decoder {
  tjhandle tj = tjInitDecompress();
  ~Decoder() {
    if (tj) tjDestroy(tj);
  }
};

}  // namespace

Result<Tile> decode_tile(const PicturePart& part, std::uint64_t width, std::uint64_t height) {
  Decoder d;
  if (!d.tj) return fail("the JPEG decoder cannot start");
  const std::uint64_t room_w = width > part.x ? width - part.x : 0;
  const std::uint64_t room_h = height > part.y ? height - part.y : 0;
  int w = 0, h = 0, subsamp = 0, colours = 0;
  if (part.jpeg.size() > std::numeric_limits<unsigned long>::max()) return fail("a part is too large");
  if (tjDecompressHeader3(d.tj, part.jpeg.data(), part.jpeg.size(), &w, &h, &subsamp, &colours) != 0)
    return fail(std::string("JPEG: ") + tjGetErrorStr2(d.tj));
  if (w <= 0 || h <= 0) return fail("no size");
  if (static_cast<std::uint64_t>(w) > room_w || static_cast<std::uint64_t>(h) > room_h)
    return fail("a part does not fit");
  Tile tile{part.x, part.y, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), {}};
  tile.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  if (tjDecompress2(d.tj, part.jpeg.data(), part.jpeg.size(), tile.rgba.data(), w, 0, h, TJPF_RGBA, 0) != 0) {
    // A damaged stream past its header still gives what it could; only a
    // fatal error fails the part.
    if (tjGetErrorCode(d.tj) == TJERR_FATAL) return fail(std::string("JPEG: ") + tjGetErrorStr2(d.tj));
  }
  return tile;
}

Result<std::vector<Tile>> decode_tile_chunk(std::span<const PicturePart> parts, std::uint64_t width,
                                            std::uint64_t height) {
  std::vector<Tile> tiles;
  tiles.reserve(parts.size());
  for (const PicturePart& p : parts) {
    auto t = decode_tile(p, width, height);
    if (!t) return fail(std::move(t).error());
    tiles.push_back(std::move(*t));
  }
  return tiles;
}

Result<std::vector<Tile>> unpack_frame(std::span<const PicturePart> parts, std::size_t chunk, std::uint64_t width,
                                       std::uint64_t height) {
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = (parts.size() + chunk - 1) / chunk;
  std::vector<std::optional<Result<std::vector<Tile>>>> results(chunks);
  std::vector<std::thread> workers;
  bool started = true;
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto run = parts.subspan(i * chunk, std::min(chunk, parts.size() - i * chunk));
    try {
      workers.emplace_back([&results, run, i, width, height] {
        try {
          results[i].emplace(decode_tile_chunk(run, width, height));
        } catch (...) {
        }
      });
    } catch (const std::exception&) {
      started = false;
      break;
    }
  }
  for (auto& w : workers) w.join();
  if (!started) return fail("unpacking failed");
  std::vector<Tile> tiles;
  tiles.reserve(parts.size());
  for (auto& r : results) {
    if (!r) return fail("unpacking failed");
    if (!*r) return fail(std::move(*r).error());
    for (auto& t : **r) tiles.push_back(std::move(t));
  }
  return tiles;
}

Result<std::vector<Tile>> decode_picture(std::span<const PicturePart> parts, std::uint64_t width,
                                         std::uint64_t height) {
  // The parts' sizes from their headers first: a few bytes may announce a
  // large picture, and all of them together may cover no more than the
  // picture itself, as the parts of an honest picture never overlap.
  Decoder d;
  if (!d.tj) return fail("the JPEG decoder cannot start");
  std::uint64_t covered = 0;
  for (const PicturePart& p : parts) {
    int w = 0, h = 0, subsamp = 0, colours = 0;
    if (tjDecompressHeader3(d.tj, p.jpeg.data(), p.jpeg.size(), &w, &h, &subsamp, &colours) != 0) continue;
    if (w > 0 && h > 0) covered += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    if (covered > width * height) return fail("the parts of the frame cover more than the picture");
  }
  if (parts.size() < 2) return decode_tile_chunk(parts, width, height);
  return unpack_frame(parts, std::max<std::size_t>(1, (parts.size() + 3) / 4), width, height);
}

void ScreenView::paint(std::uint32_t w, std::uint32_t h, const std::vector<Tile>& tiles, std::uint64_t seq) {
  {
    std::lock_guard lock(mutex);
    auto grow = [this](std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) {
      const std::array<std::uint32_t, 4> r{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                                           static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1)};
      if (!changed) {
        changed = r;
        return;
      }
      auto& c = *changed;
      c = {std::min(c[0], r[0]), std::min(c[1], r[1]), std::max(c[2], r[2]), std::max(c[3], r[3])};
    };
    if (w != width || h != height) {
      width = w;
      height = h;
      rgba.assign(static_cast<std::size_t>(w) * h * 4, 0);
      for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
      changed.reset();
      grow(0, 0, w, h);
    }
    for (const Tile& t : tiles) {
      // decode_tile kept every tile inside the picture.
      const std::size_t row = static_cast<std::size_t>(t.width) * 4;
      for (std::uint64_t y = 0; y < t.height; ++y)
        std::memcpy(rgba.data() + ((t.y + y) * width + t.x) * 4, t.rgba.data() + y * row, row);
      grow(t.x, t.y, t.x + t.width, t.y + t.height);
    }
    ++pictures;
    last_seq = seq;
  }
  if (on_change) on_change();
}

void ScreenView::apply(const proto::ScreenUpdate& message) {
  apply_locked(message);
  if (on_change) on_change();
}

void ScreenView::apply_locked(const proto::ScreenUpdate& message) {
  std::lock_guard lock(mutex);
  if (const auto* m = std::get_if<up::Monitors>(&message)) {
    monitors = m->monitors;
    monitor = m->current;
    cursor_shape.reset();
  } else if (const auto* c = std::get_if<up::Cursor>(&message)) {
    cursor_at = std::pair{c->x, c->y};
    cursor_shape = c->shape;
  } else if (const auto* t = std::get_if<up::CopiedText>(&message)) {
    copied = t->text;
  } else if (const auto* n = std::get_if<up::ClipboardText>(&message)) {
    notice = n->text;
  } else if (const auto* p = std::get_if<up::Problem>(&message)) {
    log().info("the screen ended: {}", p->text);
    problem = p->text;
  }
}

namespace {

// One picture after its FrameStart; an error ends the frame half.
Task<Result<void>> assemble_picture(ScreenView& view, RecvStream& recv, const up::FrameStart& start,
                                    Channel<proto::ScreenInput>* acks) {
  const std::uint64_t pixels = std::uint64_t{start.width} * start.height;
  if (start.width == 0 || start.height == 0 || pixels > max_picture_pixels)
    co_return fail(fmt::format("it has [{}, {}] pixels", start.width, start.height));
  std::vector<PicturePart> parts;
  std::uint64_t total = 0;
  std::size_t count = 1;
  for (;;) {
    if (count > max_picture_messages) co_return fail("the frame has too many messages");
    auto message = co_await proto::recv_frame<proto::ScreenUpdate>(recv);
    if (!message) co_return fail(message.error().to_error());
    if (auto* tile = std::get_if<up::Tile>(&*message)) {
      if (tile->jpeg.empty()) co_return fail("a part of the frame is empty");
      if (parts.size() >= max_picture_parts) co_return fail("the frame has too many parts");
      total += tile->jpeg.size();
      if (total > max_picture_jpeg_bytes) co_return fail("it is too large");
      parts.push_back(PicturePart{tile->x, tile->y, std::move(tile->jpeg)});
      ++count;
      continue;
    }
    if (std::holds_alternative<up::FrameEnd>(*message)) break;
    if (!std::holds_alternative<up::FrameStart>(*message)) view.apply(*message);
    ++count;
  }
  const std::uint64_t w = start.width, h = start.height;
  auto tiles = co_await run_blocking([&] { return decode_picture(parts, w, h); });
  if (!tiles) co_return fail(std::move(tiles).error());
  view.paint(start.width, start.height, *tiles, start.seq);
  if (acks) {
    auto sent = co_await acks->send(proto::screen_input::Ack{start.seq});
    (void)sent;
  }
  co_return Result<void>{};
}

}  // namespace

Task<std::string> read_pictures(ScreenView& view, RecvStream& recv, Channel<proto::ScreenInput>* acks) {
  for (;;) {
    auto message = co_await proto::recv_frame<proto::ScreenUpdate>(recv);
    if (!message) co_return message.error().text();
    if (const auto* start = std::get_if<up::FrameStart>(&*message)) {
      const up::FrameStart s = *start;
      auto picture = co_await assemble_picture(view, recv, s, acks);
      if (!picture) {
        const std::string text = "a picture of a screen: " + picture.error().text();
        log().warn("{}", text);
        co_return text;
      }
      continue;
    }
    if (const auto* p = std::get_if<up::Problem>(&*message)) {
      view.apply(*message);
      co_return p->text;
    }
    view.apply(*message);
  }
}

Task<ReaderEnd> read_screen_frames(ScreenView& view, Channel<proto::ScreenInput> inputs, SendStream& send,
                                   RecvStream& recv) {
  ReaderEnd end;
  bool inputs_closed = false;
  auto input_half = [&]() -> Task<void> {
    std::optional<proto::ScreenInput> pending;
    for (;;) {
      std::optional<proto::ScreenInput> item = std::move(pending);
      pending.reset();
      if (!item) item = co_await inputs.recv();
      if (!item) {
        inputs_closed = true;
        co_return;
      }
      // A run of queued pointer moves goes out as its last one.
      while (std::holds_alternative<proto::screen_input::PointerMove>(*item)) {
        auto next = inputs.try_recv();
        if (!next) break;
        if (std::holds_alternative<proto::screen_input::PointerMove>(*next)) {
          item = std::move(next);
        } else {
          pending = std::move(next);
          break;
        }
      }
      auto sent = co_await proto::send_frame(send, *item);
      if (!sent) {
        end.text = sent.error().text();
        co_return;
      }
    }
  };
  auto frame_half = [&]() -> Task<void> { end.text = co_await read_pictures(view, recv, &inputs); };
  const bool input_first = co_await detail::race_first(input_half(), frame_half());
  end.inputs_closed = input_first && inputs_closed;
  co_return end;
}

}  // namespace quorvel::screen
