/*
 * Finds the part of the window that differs between two ImGui frames, and narrows drawing to it.
 * Each frame is flattened into its visible triangles in draw order, each with a hash and a clipped
 * box; compare() matches that list against the one kept from the call before and returns the box
 * around what did not match, in pixels. clip_to_damage() rewrites the frame in place, so it has to
 * come after compare(), which would otherwise keep the hashes of a cut frame. sole_picture() keeps
 * no state and tells whether a part of a frame shows one unscaled texture.
 */
#include "desktop/window/frame_damage.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvel::desktop {

namespace {

// How far ahead a triangle of one frame is looked for in the other after
// the two part ways, and how many unmatched triangles are looked at one by
// one before the rest of what differs is taken together: a frame where
// everything moved (a scrolled terminal) costs little more to compare than
// to read.
constexpr std::size_t look_ahead = 48;
constexpr std::size_t unmatched_budget = 4096;

// Starts inside out, so the first box added becomes the bounds, and empty() holds until then.
struct Bounds {
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  template <class T>
  void add(const T& t) {
    x0 = std::min(x0, t.x0);
    y0 = std::min(y0, t.y0);
    x1 = std::max(x1, t.x1);
    y1 = std::max(y1, t.y1);
  }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Depends on the order of the words; the shift brings the high bits, where the multiplication
// gathers differences, back down.
std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

std::uint64_t words_of(const void* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Position lies at byte 0, texture coordinates at 8, colour at 16. The assert stops the build when
// the vertex has another size and these offsets may not fit.
std::uint64_t vertex_hash(std::uint64_t h, const ImDrawVert& v) {
  static_assert(sizeof(ImDrawVert) == 20);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
  std::uint32_t colour = 0;
  std::memcpy(&colour, bytes + 16, sizeof colour);
  return mix(mix(mix(h, words_of(bytes)), words_of(bytes + 8)), colour);
}

// False when the frame holds what cannot be compared (a callback that
// draws by itself).
bool triangles_of(const ImDrawData& frame, std::vector<FrameDamage::Triangle>& out,
                  std::vector<std::uint64_t>& vertex_hashes) {
  for (int l = 0; l < frame.CmdListsCount; ++l) {
    const ImDrawList& list = *frame.CmdLists[l];
    const ImDrawVert* vtx = list.VtxBuffer.Data;
    // Each vertex once: most are corners of two triangles.
    vertex_hashes.resize(static_cast<std::size_t>(list.VtxBuffer.Size));
    for (int k = 0; k < list.VtxBuffer.Size; ++k) vertex_hashes[static_cast<std::size_t>(k)] = vertex_hash(0, vtx[k]);
    const ImDrawIdx* idx = list.IdxBuffer.Data;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) {
        if (cmd.UserCallback == ImDrawCallback_ResetRenderState) continue;
        return false;
      }
      const ImVec4 clip = cmd.ClipRect;
      if (clip.z <= clip.x || clip.w <= clip.y) continue;
      // The clip rectangle, read as two pairs of floats, and the texture go into every triangle of
      // the command: when either changes, all of them count as changed. Of the texture only the id
      // is seen, not its pixels.
      std::uint64_t base = mix(mix(0x51ed27e1ull, words_of(&clip.x)), words_of(&clip.z));
      base = mix(base, reinterpret_cast<std::uintptr_t>(cmd.TextureId));
      const ImDrawVert* v = vtx + cmd.VtxOffset;
      const std::uint64_t* vh = vertex_hashes.data() + cmd.VtxOffset;
      const ImDrawIdx* i = idx + cmd.IdxOffset;
      for (unsigned k = 0; k + 2 < cmd.ElemCount; k += 3) {
        const ImDrawVert &a = v[i[k]], &b = v[i[k + 1]], &c = v[i[k + 2]];
        // The box is cut to the clip rectangle: a triangle from x 10 to 50 in a clip from 20 to 40
        // can damage 20 to 40 and no more.
        const float x0 = std::max(clip.x, std::min({a.pos.x, b.pos.x, c.pos.x}));
        const float y0 = std::max(clip.y, std::min({a.pos.y, b.pos.y, c.pos.y}));
        const float x1 = std::min(clip.z, std::max({a.pos.x, b.pos.x, c.pos.x}));
        const float y1 = std::min(clip.w, std::max({a.pos.y, b.pos.y, c.pos.y}));
        if (x1 <= x0 || y1 <= y0) continue;  // clipped away or flat: draws nothing
        out.push_back({mix(mix(mix(base, vh[i[k]]), vh[i[k + 1]]), vh[i[k + 2]]), x0, y0, x1, y1});
      }
    }
  }
  return true;
}

}  // namespace

PixelRect FrameDamage::compare(const ImDrawData& frame, int width, int height) {
  const PixelRect all{0, 0, width, height};
  now_.clear();
  const bool comparable = triangles_of(frame, now_, vertex_hashes_);
  // Has to be worked out before the members below take this frame's values. After a resize or a
  // change of origin or scale, the old boxes do not fit the new pixels.
  const bool same_place = known_ && width == width_ && height == height_ && frame.DisplayPos.x == pos_x_ &&
                          frame.DisplayPos.y == pos_y_ && frame.FramebufferScale.x == scale_x_ &&
                          frame.FramebufferScale.y == scale_y_;
  width_ = width;
  height_ = height;
  pos_x_ = frame.DisplayPos.x;
  pos_y_ = frame.DisplayPos.y;
  scale_x_ = frame.FramebufferScale.x;
  scale_y_ = frame.FramebufferScale.y;
  // After a frame that could not be compared the kept list is incomplete, so the next frame is
  // taken whole too.
  known_ = comparable;
  // Done before the early return, so the next call finds this frame in before_. From here on now_
  // holds the older frame, and its memory is used again for the next one.
  std::swap(before_, now_);
  if (!comparable || !same_place) return all;
  const std::vector<Triangle>& old = now_;
  const std::vector<Triangle>& cur = before_;

  // What both begin and end with is kept; the parts in between are matched
  // in order, a triangle looked for a little way ahead in the other frame.
  std::size_t head = 0;
  while (head < old.size() && head < cur.size() && old[head].hash == cur[head].hash) ++head;
  std::size_t tail = 0;
  // Stops short of the head, so no triangle counts in both: old A A against new A has head 1 and
  // tail 0, which leaves one old A as damage. Old A B C D against new A X C D leaves just B and X
  // to look at.
  while (tail < old.size() - head && tail < cur.size() - head &&
         old[old.size() - 1 - tail].hash == cur[cur.size() - 1 - tail].hash)
    ++tail;
  std::size_t i = head, j = head;
  const std::size_t old_end = old.size() - tail, cur_end = cur.size() - tail;
  Bounds damage;
  std::size_t unmatched = 0;
  auto find = [](const std::vector<Triangle>& in, std::size_t from, std::size_t end, std::uint64_t hash) {
    const std::size_t stop = std::min(end, from + look_ahead);
    for (std::size_t k = from; k < stop; ++k)
      if (in[k].hash == hash) return k;
    return end;
  };
  while (i < old_end && j < cur_end && unmatched < unmatched_budget) {
    if (old[i].hash == cur[j].hash) {
      ++i, ++j;
      continue;
    }
    const std::size_t in_old = find(old, i + 1, old_end, cur[j].hash);
    const std::size_t in_cur = find(cur, j + 1, cur_end, old[i].hash);
    if (in_old == old_end && in_cur == cur_end) {
      // Neither turns up nearby in the other frame. The old one's place has to be painted over and
      // the new one drawn, so both add to the damage.
      damage.add(old[i++]);
      damage.add(cur[j++]);
      unmatched += 2;
    } else if (in_old - i <= in_cur - j) {
      // The shorter skip wins, and what is passed over is damage: with old B C D against new C E,
      // B is skipped and then C meets C.
      for (; i < in_old; ++i, ++unmatched) damage.add(old[i]);
    } else {
      for (; j < in_cur; ++j, ++unmatched) damage.add(cur[j]);
    }
  }
  // What is left on one side, or on both when the budget ran out. Equal triangles taken along then
  // make the damage larger, not smaller.
  for (; i < old_end; ++i) damage.add(old[i]);
  for (; j < cur_end; ++j) damage.add(cur[j]);
  if (damage.empty()) return {};

  // Into whole pixels, with one more around for the edges' smoothing.
  auto px = [](float v, float origin, float scale) { return (v - origin) * scale; };
  // With origin 0 and scale 2, 10.3 to 30.2 becomes 20.6 to 60.4, then 20 to 61, and with the
  // extra pixel 19 to 62.
  PixelRect r{static_cast<int>(std::floor(px(damage.x0, pos_x_, scale_x_))) - 1,
              static_cast<int>(std::floor(px(damage.y0, pos_y_, scale_y_))) - 1,
              static_cast<int>(std::ceil(px(damage.x1, pos_x_, scale_x_))) + 1,
              static_cast<int>(std::ceil(px(damage.y1, pos_y_, scale_y_))) + 1};
  r.x0 = std::clamp(r.x0, 0, width);
  r.y0 = std::clamp(r.y0, 0, height);
  r.x1 = std::clamp(r.x1, 0, width);
  r.y1 = std::clamp(r.y1, 0, height);
  return r.empty() ? PixelRect{} : r;
}

void clip_to_damage(ImDrawData& frame, const PixelRect& damage) {
  const float sx = frame.FramebufferScale.x, sy = frame.FramebufferScale.y;
  // Back from pixels to ImGui's units, the reverse of px in compare(): pixel 19 with origin 0 and
  // scale 2 is 9.5.
  const ImVec4 d{frame.DisplayPos.x + damage.x0 / sx, frame.DisplayPos.y + damage.y0 / sy,
                 frame.DisplayPos.x + damage.x1 / sx, frame.DisplayPos.y + damage.y1 / sy};
  for (int l = 0; l < frame.CmdListsCount; ++l) {
    ImDrawList& list = *frame.CmdLists[l];
    const ImDrawVert* vtx = list.VtxBuffer.Data;
    ImDrawIdx* idx = list.IdxBuffer.Data;
    for (ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) continue;
      ImVec4& c = cmd.ClipRect;
      c = {std::max(c.x, d.x), std::max(c.y, d.y), std::min(c.z, d.z), std::min(c.w, d.w)};
      if (c.z <= c.x || c.w <= c.y) {
        c = {d.x, d.y, d.x, d.y};
        continue;
      }
      // A long command keeps the triangles that reach into the damage.
      if (cmd.ElemCount < 3 * 64) continue;
      const ImDrawVert* v = vtx + cmd.VtxOffset;
      ImDrawIdx* i = idx + cmd.IdxOffset;
      unsigned kept = 0;
      for (unsigned k = 0; k + 2 < cmd.ElemCount; k += 3) {
        const ImDrawVert &a = v[i[k]], &b = v[i[k + 1]], &e = v[i[k + 2]];
        if (std::max({a.pos.x, b.pos.x, e.pos.x}) < c.x || std::min({a.pos.x, b.pos.x, e.pos.x}) > c.z ||
            std::max({a.pos.y, b.pos.y, e.pos.y}) < c.y || std::min({a.pos.y, b.pos.y, e.pos.y}) > c.w)
          continue;
        // Moves the kept triangles to the front in their draw order. kept is at most k, so no
        // index is overwritten before it is read, and the commands' index offsets stay valid.
        i[kept] = i[k];
        i[kept + 1] = i[k + 1];
        i[kept + 2] = i[k + 2];
        kept += 3;
      }
      cmd.ElemCount = kept;
    }
  }
}

std::optional<SolePicture> sole_picture(const ImDrawData& frame, const PixelRect& part, const PictureSize& size_of,
                                        PixelRect* over) {
  if (part.empty()) return std::nullopt;
  if (over) *over = {};
  const float sx = frame.FramebufferScale.x, sy = frame.FramebufferScale.y;
  const float ox = frame.DisplayPos.x, oy = frame.DisplayPos.y;
  // Whether pixels [x0, x1) x [y0, y1) meet the part.
  auto meets = [&](float x0, float y0, float x1, float y1) {
    return x1 > part.x0 && x0 < part.x1 && y1 > part.y0 && y0 < part.y1;
  };
  auto holds = [&](float x0, float y0, float x1, float y1) {
    return x0 <= part.x0 && y0 <= part.y0 && x1 >= part.x1 && y1 >= part.y1;
  };
  std::optional<SolePicture> found;
  for (int l = 0; l < frame.CmdListsCount; ++l) {
    const ImDrawList& list = *frame.CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) {
        if (cmd.UserCallback == ImDrawCallback_ResetRenderState) continue;
        return std::nullopt;
      }
      const float cx0 = (cmd.ClipRect.x - ox) * sx, cy0 = (cmd.ClipRect.y - oy) * sy;
      const float cx1 = (cmd.ClipRect.z - ox) * sx, cy1 = (cmd.ClipRect.w - oy) * sy;
      if (cmd.ElemCount == 0 || !meets(cx0, cy0, cx1, cy1)) continue;
      const ImDrawVert* v = list.VtxBuffer.Data + cmd.VtxOffset;
      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      // The picture: two triangles over one rectangle, its corners at the
      // texture's corners, white, as wide and high in pixels as in texels.
      if (cmd.ElemCount == 6) {
        if (const auto size = size_of(cmd.TextureId)) {
          float x0 = v[idx[0]].pos.x, y0 = v[idx[0]].pos.y, x1 = x0, y1 = y0;
          for (int k = 1; k < 6; ++k) {
            const ImVec2 p = v[idx[k]].pos;
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
          }
          bool picture = true;
          // Comparing floats exactly works because the box's edges are copied from these same
          // corners. A flipped or partly shown texture fails at uv, a tinted one at the colour.
          for (int k = 0; k < 6 && picture; ++k) {
            const ImDrawVert& a = v[idx[k]];
            const bool left = a.pos.x == x0, top = a.pos.y == y0;
            picture = a.col == IM_COL32_WHITE && (left || a.pos.x == x1) && (top || a.pos.y == y1) &&
                      a.uv.x == (left ? 0.f : 1.f) && a.uv.y == (top ? 0.f : 1.f);
          }
          const float px0 = (x0 - ox) * sx, py0 = (y0 - oy) * sy, px1 = (x1 - ox) * sx, py1 = (y1 - oy) * sy;
          // A texture 640 texels wide must span 640 pixels and begin on a whole pixel, so that
          // texels and pixels match one to one; at scale 2 that is 320 units.
          if (picture && px0 == std::floor(px0) && py0 == std::floor(py0) &&
              px1 - px0 == static_cast<float>(size->first) && py1 - py0 == static_cast<float>(size->second) &&
              holds(px0, py0, px1, py1) && holds(cx0, cy0, cx1, cy1)) {
            // A later picture that also covers the part replaces an earlier one, since it is drawn
            // above it.
            found = SolePicture{cmd.TextureId, static_cast<int>(px0), static_cast<int>(py0)};
            continue;
          }
        }
      }
      // Anything else in the part over a picture found hides some of it.
      if (!found) continue;
      for (unsigned k = 0; k + 2 < cmd.ElemCount; k += 3) {
        const ImVec2 a = v[idx[k]].pos, b = v[idx[k + 1]].pos, c = v[idx[k + 2]].pos;
        const float x0 = std::max((std::min({a.x, b.x, c.x}) - ox) * sx, cx0);
        const float y0 = std::max((std::min({a.y, b.y, c.y}) - oy) * sy, cy0);
        const float x1 = std::min((std::max({a.x, b.x, c.x}) - ox) * sx, cx1);
        const float y1 = std::min((std::max({a.y, b.y, c.y}) - oy) * sy, cy1);
        if (!meets(x0, y0, x1, y1)) continue;
        // Without over, one overlap settles it. With over, the overlaps are gathered into one
        // rectangle, each rounded outwards: 12.4 to 20.1 becomes 12 to 21.
        if (!over) return std::nullopt;
        const PixelRect drawn{std::max(part.x0, static_cast<int>(std::floor(x0))),
                              std::max(part.y0, static_cast<int>(std::floor(y0))),
                              std::min(part.x1, static_cast<int>(std::ceil(x1))),
                              std::min(part.y1, static_cast<int>(std::ceil(y1)))};
        *over = over->empty() ? drawn : over->with(drawn);
      }
    }
  }
  return found;
}

}  // namespace quorvel::desktop
