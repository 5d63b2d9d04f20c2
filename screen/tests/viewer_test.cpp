// The viewer's reader against hostile and honest streams: each refused
// picture ends the reader with its text; an honest one is painted into the
// frame buffer and acknowledged.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/memory_stream.hpp"
#include "proto/body.hpp"
#include "proto/frame.hpp"
#include "proto/screen_msg.hpp"
#include "screen/picture.hpp"
#include "screen/viewer.hpp"

namespace quorvel::screen {
namespace {

namespace up = proto::screen_update;

void frame(std::vector<std::uint8_t>& out, const proto::ScreenUpdate& m) {
  auto body = proto::encode_body(m);
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int s : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), body.begin(), body.end());
}

// A picture of w x h whose pixel (x, y) is (x, y, x + y) in red, green, blue,
// and its JPEG rectangles at `quality`.
KeptPicture pattern(std::uint32_t w, std::uint32_t h) {
  KeptPicture k;
  k.width = w;
  k.height = h;
  k.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &k.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x + y) * 2);  // blue
      p[1] = static_cast<std::uint8_t>(y * 2);        // green
      p[2] = static_cast<std::uint8_t>(x * 2);        // red
    }
  return k;
}

std::vector<std::uint8_t> jpeg_of(std::uint32_t w, std::uint32_t h) {
  auto k = pattern(w, h);
  auto packed = pack_picture(k, {DirtyRect{0, 0, w, h}}, 90);
  EXPECT_TRUE(packed);
  return packed->front().jpeg;
}

struct Read {
  std::string text;
  ScreenView* view;
  std::vector<proto::ScreenInput> acks;
};

Read read_all(std::vector<std::uint8_t> bytes, ScreenView& view) {
  boost::asio::io_context io;
  Read out{{}, &view, {}};
  Channel<proto::ScreenInput> acks(16);
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        BytesRecvStream recv(std::move(bytes), 64 * 1024 + 3);
        out.text = co_await read_pictures(view, recv, &acks);
        acks.close();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  while (auto a = acks.try_recv()) out.acks.push_back(*a);
  return out;
}

TEST(ScreenViewer, AnHonestPictureIsPaintedWithinJpegToleranceAndAcknowledged) {
  std::vector<std::uint8_t> bytes;
  frame(bytes, up::Monitors{{{"Virtual-1", 128, 64, true}}, 0});
  frame(bytes, up::FrameStart{7, 128, 64});
  // Two parts, side by side; a side message between them.
  auto left = pattern(128, 64);
  auto packed = pack_picture(left, {DirtyRect{0, 0, 64, 64}, DirtyRect{64, 0, 64, 64}}, 92);
  ASSERT_TRUE(packed);
  for (auto& t : *packed) {
    frame(bytes, up::Tile{static_cast<std::uint16_t>(t.x), static_cast<std::uint16_t>(t.y), t.jpeg});
    frame(bytes, up::Cursor{65535, 0, proto::CursorShape::Hand});
  }
  frame(bytes, up::FrameEnd{7});
  ScreenView view;
  auto read = read_all(bytes, view);
  EXPECT_EQ(read.text, "stream i/o: early eof") << read.text;
  ASSERT_EQ(view.pictures, 1u);
  ASSERT_EQ(view.width, 128u);
  ASSERT_EQ(view.monitors.size(), 1u);
  EXPECT_EQ(view.cursor_shape, proto::CursorShape::Hand);
  int worst = 0;
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 128; ++x) {
      const auto* p = &view.rgba[(std::size_t{y} * 128 + x) * 4];
      const int want[3] = {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2),
                           static_cast<std::uint8_t>((x + y) * 2)};
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[c] - want[c]));
      EXPECT_EQ(p[3], 255);
    }
  EXPECT_LT(worst, 40);
  ASSERT_EQ(read.acks.size(), 1u);
  EXPECT_EQ(std::get<proto::screen_input::Ack>(read.acks[0]).seq, 7u);
}

TEST(ScreenViewer, HostilePicturesEndTheReaderWithTheirText) {
  const auto small = jpeg_of(64, 64);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> write;
    std::string text;
  };
  const std::vector<Case> cases{
      {"too wide", [](auto& b) { frame(b, up::FrameStart{1, 7681, 4320}); }, "it has [7681, 4320] pixels"},
      {"no width", [](auto& b) { frame(b, up::FrameStart{1, 0, 1080}); }, "it has [0, 1080] pixels"},
      {"empty part",
       [](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         frame(b, up::Tile{0, 0, {}});
       },
       "a part of the frame is empty"},
      {"part past the right edge",
       [&](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         frame(b, up::Tile{64, 0, small});
         frame(b, up::FrameEnd{1});
       },
       "a part does not fit"},
      {"part overflowing the bottom",
       [&](auto& b) {
         frame(b, up::FrameStart{1, 100, 100});
         frame(b, up::Tile{0, 40, small});
         frame(b, up::FrameEnd{1});
       },
       "a part does not fit"},
      {"not a JPEG",
       [](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         frame(b, up::Tile{0, 0, {0xFF, 0xD8, 0x00, 0x01}});
         frame(b, up::FrameEnd{1});
       },
       // The decoder's own words.
       ""},
      {"parts that cover more than the picture",
       [&](auto& b) {
         frame(b, up::FrameStart{1, 100, 100});
         for (int i = 0; i < 3; ++i) frame(b, up::Tile{0, 0, small});
         frame(b, up::FrameEnd{1});
       },
       "the parts of the frame cover more than the picture"},
      {"too many parts",
       [&](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         for (int i = 0; i < 4097; ++i) frame(b, up::Tile{0, 0, {1}});
       },
       "the frame has too many parts"},
      {"too many messages",
       [](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         for (int i = 0; i < 8192; ++i) frame(b, up::Cursor{1, 1, proto::CursorShape::Default});
         // Never read: the count is over before it.
         frame(b, up::FrameEnd{1});
       },
       "the frame has too many messages"},
      {"too many JPEG bytes",
       [](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         const std::vector<std::uint8_t> big(16 * 1024 * 1024 - 16, 1);
         for (int i = 0; i < 5; ++i) frame(b, up::Tile{0, 0, big});
       },
       "it is too large"},
      {"a frame over 16 MiB",
       [](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         for (std::uint8_t v : {0x01, 0x00, 0x00, 0x01}) b.push_back(v);
       },
       "a frame of 16777217 bytes exceeds the limit"},
      {"a body that does not decode",
       [](auto& b) {
         frame(b, up::FrameStart{1, 64, 64});
         for (std::uint8_t v : {0x00, 0x00, 0x00, 0x01, 0x09}) b.push_back(v);
       },
       "decode"},
      {"a stream that ends inside a picture",
       [](auto& b) { frame(b, up::FrameStart{1, 64, 64}); }, "stream i/o: early eof"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    c.write(bytes);
    ScreenView view;
    auto read = read_all(std::move(bytes), view);
    EXPECT_NE(read.text.find("a picture of a screen: "), std::string::npos) << c.name << ": " << read.text;
    EXPECT_NE(read.text.find(c.text), std::string::npos) << c.name << ": " << read.text;
    EXPECT_EQ(view.pictures, 0u) << c.name;
    EXPECT_TRUE(read.acks.empty()) << c.name;
  }
}

TEST(ScreenViewer, LimitsLetTheLargestHonestPictureThrough) {
  // 7680 x 4320 with no parts, then 8191 side messages: both pass.
  std::vector<std::uint8_t> bytes;
  frame(bytes, up::FrameStart{1, 7680, 4320});
  frame(bytes, up::FrameEnd{1});
  frame(bytes, up::FrameStart{2, 64, 64});
  for (int i = 0; i < 8191; ++i) frame(bytes, up::Cursor{1, 1, proto::CursorShape::Default});
  frame(bytes, up::FrameEnd{2});
  ScreenView view;
  auto read = read_all(std::move(bytes), view);
  EXPECT_EQ(view.pictures, 2u) << read.text;
  EXPECT_EQ(read.acks.size(), 2u);
}

TEST(ScreenViewer, PartsSpreadOverWorkersComeBackInPartOrder) {
  std::vector<PicturePart> parts;
  for (std::uint64_t i = 0; i < 5; ++i) parts.push_back(PicturePart{i * 64, 0, jpeg_of(64, 32)});
  auto tiles = unpack_frame(parts, 2, 320, 32);
  ASSERT_TRUE(tiles) << tiles.error().text();
  ASSERT_EQ(tiles->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*tiles)[i].x, i * 64);
  // The first failing chunk in chunk order decides.
  parts[1].x = 300;
  parts[4].jpeg = {0xFF};
  auto failed = unpack_frame(parts, 2, 320, 32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "a part does not fit");
}

}  // namespace
}  // namespace quorvel::screen

namespace quorvel::screen {
namespace {

TEST(ScreenViewer, ClosingTheInputEndsTheReaderWhileTheMachineIsSilent) {
  boost::asio::io_context io;
  std::optional<ReaderEnd> end;
  Channel<proto::ScreenInput> inputs(8);
  auto pair = memory_stream_pair();
  ScreenView view;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        end = co_await read_screen_frames(view, inputs, *pair.a.send, *pair.a.recv);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        EXPECT_EQ(inputs.try_send(proto::screen_input::Ack{3}), TrySend::sent);
        auto got = co_await proto::recv_frame<proto::ScreenInput>(*pair.b.recv);
        EXPECT_TRUE(got.has_value());
        inputs.close();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->inputs_closed);
}

}  // namespace
}  // namespace quorvel::screen
