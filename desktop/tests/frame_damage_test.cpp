// What the window draws again of a frame: frames made of rectangles by
// hand, compared with the frame before.

#include "desktop/window/frame_damage.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace quorvel::desktop {
namespace {

struct Box {
  float x0, y0, x1, y1;
  ImU32 colour = 0xffffffff;
  ImVec4 clip{0, 0, 1000, 1000};
  // A picture: the texture's corners at the box's.
  void* texture = nullptr;
};

// Each list one draw command per run of boxes with one clip rectangle.
class Frame {
 public:
  explicit Frame(std::vector<std::vector<Box>> lists) {
    for (const auto& boxes : lists) {
      auto list = std::make_unique<ImDrawList>(nullptr);
      for (const Box& b : boxes) {
        if (list->CmdBuffer.empty() || list->CmdBuffer.back().ClipRect.x != b.clip.x ||
            list->CmdBuffer.back().ClipRect.z != b.clip.z || list->CmdBuffer.back().ClipRect.y != b.clip.y ||
            list->CmdBuffer.back().ClipRect.w != b.clip.w || list->CmdBuffer.back().TextureId != b.texture) {
          ImDrawCmd cmd;
          cmd.ClipRect = b.clip;
          cmd.TextureId = b.texture;
          cmd.IdxOffset = static_cast<unsigned>(list->IdxBuffer.Size);
          list->CmdBuffer.push_back(cmd);
        }
        const auto first = static_cast<ImDrawIdx>(list->VtxBuffer.Size);
        const float u = b.texture ? 1.f : 0.f;
        list->VtxBuffer.push_back(ImDrawVert{{b.x0, b.y0}, {0, 0}, b.colour});
        list->VtxBuffer.push_back(ImDrawVert{{b.x1, b.y0}, {u, 0}, b.colour});
        list->VtxBuffer.push_back(ImDrawVert{{b.x1, b.y1}, {u, u}, b.colour});
        list->VtxBuffer.push_back(ImDrawVert{{b.x0, b.y1}, {0, u}, b.colour});
        for (const int k : {0, 1, 2, 0, 2, 3}) list->IdxBuffer.push_back(static_cast<ImDrawIdx>(first + k));
        list->CmdBuffer.back().ElemCount += 6;
      }
      pointers_.push_back(list.get());
      lists_.push_back(std::move(list));
    }
    data.Valid = true;
    data.CmdLists = pointers_.data();
    data.CmdListsCount = static_cast<int>(pointers_.size());
    data.DisplaySize = {1000, 1000};
    data.FramebufferScale = {1, 1};
  }
  ImDrawData data;

 private:
  std::vector<std::unique_ptr<ImDrawList>> lists_;
  std::vector<ImDrawList*> pointers_;
};

// A column of `n` boxes, 10 high, from the top.
std::vector<Box> rows(int n, float x = 0) {
  std::vector<Box> out;
  for (int i = 0; i < n; ++i) out.push_back({x, i * 10.0f, x + 100, i * 10.0f + 8});
  return out;
}

template <class F>
std::vector<Box> changed(std::vector<Box> boxes, F change) {
  change(boxes);
  return boxes;
}

// The pixels of a box's bounds, one more around, within the framebuffer.
PixelRect around(float x0, float y0, float x1, float y1) {
  return {std::max(0, static_cast<int>(x0) - 1), std::max(0, static_cast<int>(y0) - 1), static_cast<int>(x1) + 1,
          static_cast<int>(y1) + 1};
}

TEST(FrameDamage, OnlyWhatDiffersFromTheFrameBeforeIsDrawnAgain) {
  struct Case {
    const char* name;
    std::vector<std::vector<Box>> before, after;
    PixelRect expected;
  };
  const Box a{10, 10, 50, 30}, b{40, 20, 90, 60, 0xff0000ff};
  const std::vector<Case> cases{
      {"the same frame", {{a, b}}, {{a, b}}, {}},
      {"a colour changed", {{a, b}}, {{a, {b.x0, b.y0, b.x1, b.y1, 0xff00ff00}}}, around(40, 20, 90, 60)},
      {"a box added amid many",
       {rows(300)},
       {changed(rows(300),
                [](auto& r) {
                  r.insert(r.begin() + 50, {300, 5, 320, 9});
                })},
       around(300, 5, 320, 9)},
      {"a box taken out",
       {rows(300)},
       {changed(rows(300), [](auto& r) { r.erase(r.begin() + 40); })},
       around(0, 400, 100, 408)},
      {"a box moved within the run",
       {rows(300)},
       {changed(rows(300), [](auto& r) { r[50].x0 += 5, r[50].x1 += 5; })},
       around(0, 500, 105, 508)},
      {"a window drawn over the rest", {rows(50)}, {rows(50), {{200, 100, 400, 300}}}, around(200, 100, 400, 300)},
      // What is drawn again is drawn in the new order: the box that moved
      // in the order is enough.
      {"two boxes that overlap, drawn in the other order", {{a, b}}, {{b, a}}, around(10, 10, 50, 30)},
      {"a clip rectangle cut",
       {{a, b}},
       {{a, {b.x0, b.y0, b.x1, b.y1, b.colour, {0, 0, 60, 1000}}}},
       around(40, 20, 90, 60)},
      {"a box clipped away entirely", {{a}}, {{a, {b.x0, b.y0, b.x1, b.y1, b.colour, {0, 0, 5, 5}}}}, {}},
      {"every box moved (a scrolled terminal)",
       {rows(5000)},
       {changed(rows(5000),
                [](auto& r) {
                  for (auto& box : r) box.y0 -= 5, box.y1 -= 5;
                })},
       {0, 0, 101, 1000}},
  };
  for (const Case& c : cases) {
    FrameDamage damage;
    Frame before(c.before), after(c.after);
    EXPECT_EQ(damage.compare(before.data, 1000, 1000), (PixelRect{0, 0, 1000, 1000})) << c.name;
    const PixelRect got = damage.compare(after.data, 1000, 1000);
    EXPECT_EQ(got, c.expected) << c.name << ": " << got.x0 << "," << got.y0 << " " << got.x1 << "," << got.y1;
  }
}

TEST(FrameDamage, ANewSizeOrALostWindowIsDrawnWhole) {
  Frame frame({{{10, 10, 50, 30}}});
  FrameDamage damage;
  (void)damage.compare(frame.data, 1000, 1000);
  EXPECT_TRUE(damage.compare(frame.data, 1000, 1000).empty());
  EXPECT_EQ(damage.compare(frame.data, 800, 600), (PixelRect{0, 0, 800, 600}));
  EXPECT_TRUE(damage.compare(frame.data, 800, 600).empty());
  damage.forget();
  EXPECT_EQ(damage.compare(frame.data, 800, 600), (PixelRect{0, 0, 800, 600}));
  frame.data.FramebufferScale = {2, 2};
  EXPECT_EQ(damage.compare(frame.data, 800, 600), (PixelRect{0, 0, 800, 600}));
}

TEST(FrameDamage, DrawingIsCutToTheDamage) {
  // One list of a long run, one (a window) clipped to where it lies,
  // outside the damage.
  Frame frame({rows(100), {{500, 500, 600, 600, 0xffffffff, {450, 450, 650, 650}}}});
  clip_to_damage(frame.data, {0, 95, 200, 125});
  const ImDrawCmd& run = frame.data.CmdLists[0]->CmdBuffer[0];
  EXPECT_EQ(run.ClipRect.x, 0);
  EXPECT_EQ(run.ClipRect.y, 95);
  EXPECT_EQ(run.ClipRect.z, 200);
  EXPECT_EQ(run.ClipRect.w, 125);
  // Rows 9 to 12 reach in (y 90-98, 100-108, 110-118, 120-128).
  ASSERT_EQ(run.ElemCount, 4u * 6);
  const ImDrawVert& first = frame.data.CmdLists[0]->VtxBuffer[frame.data.CmdLists[0]->IdxBuffer[0]];
  EXPECT_EQ(first.pos.y, 90);
  const ImDrawCmd& outside = frame.data.CmdLists[1]->CmdBuffer[0];
  EXPECT_LE(outside.ClipRect.z, outside.ClipRect.x);
}

// A terminal's picture, 200 x 100 texels, is what a typed letter's echo
// changes: the window may put it into the window straight from the picture
// only where nothing else shows there.
TEST(FrameDamage, APartShownByAPictureAloneIsFound) {
  int picture_texture = 0, other_texture = 0;
  void* const picture = &picture_texture;
  void* const other = &other_texture;
  const PictureSize size_of = [&](void* t) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (t == picture) return std::pair{200u, 100u};
    return std::nullopt;
  };
  const ImVec4 all{0, 0, 1000, 1000};
  const Box under{0, 0, 1000, 1000, 0xff202020};
  const Box shown{100, 50, 300, 150, 0xffffffff, all, picture};
  const PixelRect letter{110, 60, 130, 77};
  struct Case {
    const char* name;
    std::vector<std::vector<Box>> lists;
    PixelRect part;
    bool found;
  };
  const std::vector<Case> cases{
      {"alone, over a background", {{under, shown}}, letter, true},
      {"drawn over elsewhere", {{under, shown, {250, 100, 260, 110}}}, letter, true},
      {"a cursor drawn over it in the part", {{under, shown, {120, 60, 128, 77}}}, letter, false},
      {"a window of a later list over it", {{under, shown}, {{100, 40, 200, 90}}}, letter, false},
      {"a later window clipped away from the part",
       {{under, shown}, {{100, 40, 200, 90, 0xffffffff, {0, 0, 50, 50}}}},
       letter,
       true},
      {"the part reaching out of it", {{under, shown}}, {290, 60, 310, 77}, false},
      {"drawn larger than its texels", {{under, {100, 50, 500, 250, 0xffffffff, all, picture}}}, letter, false},
      {"tinted", {{under, {100, 50, 300, 150, 0x80ffffff, all, picture}}}, letter, false},
      {"clipped in the part", {{under, {100, 50, 300, 150, 0xffffffff, {0, 0, 120, 1000}, picture}}}, letter, false},
      {"off the pixel grid", {{under, {100.5f, 50, 300.5f, 150, 0xffffffff, all, picture}}}, letter, false},
      {"a texture the window cannot read", {{under, {100, 50, 300, 150, 0xffffffff, all, other}}}, letter, false},
  };
  for (const Case& c : cases) {
    Frame frame(c.lists);
    const auto sole = sole_picture(frame.data, c.part, size_of);
    ASSERT_EQ(sole.has_value(), c.found) << c.name;
    if (!sole) continue;
    EXPECT_EQ(sole->texture, picture) << c.name;
    EXPECT_EQ(sole->x, 100) << c.name;
    EXPECT_EQ(sole->y, 50) << c.name;
  }
  // Asked where things are drawn over it, the picture is found under a
  // scrollbar and a later window in the part, and `over` holds both; with
  // nothing over it in the part, `over` is empty.
  {
    const PixelRect whole_picture{100, 50, 300, 150};
    Frame frame({{under, shown, {290, 70, 298, 90}}, {{150, 40, 160, 55}}});
    PixelRect over{1, 1, 2, 2};
    const auto sole = sole_picture(frame.data, whole_picture, size_of, &over);
    ASSERT_TRUE(sole);
    EXPECT_EQ(sole->texture, picture);
    EXPECT_EQ(over, (PixelRect{150, 50, 298, 90}));
    Frame alone({{under, shown, {250, 10, 260, 20}}});
    ASSERT_TRUE(sole_picture(alone.data, whole_picture, size_of, &over));
    EXPECT_TRUE(over.empty());
    // Still nothing that is not the picture alone under the rest.
    Frame tinted({{under, {100, 50, 300, 150, 0x80ffffff, all, picture}, {290, 70, 298, 90}}});
    EXPECT_FALSE(sole_picture(tinted.data, whole_picture, size_of, &over));
  }
  // At two pixels a point the picture is drawn 100 x 50 points large.
  Frame sharp({{under, {50, 25, 150, 75, 0xffffffff, all, picture}}});
  sharp.data.FramebufferScale = {2, 2};
  const auto sole = sole_picture(sharp.data, letter, size_of);
  ASSERT_TRUE(sole);
  EXPECT_EQ(sole->x, 100);
  EXPECT_EQ(sole->y, 50);
}

}  // namespace
}  // namespace quorvel::desktop
