#include "desktop/terminal/terminal_raster.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/terminal/terminal_glyphs.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {
namespace {

// The font atlas's coverage, one byte a texel.
struct Atlas {
  const unsigned char* alpha = nullptr;
  const unsigned int* rgba = nullptr;
  int w = 0, h = 0;
  int at(int x, int y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    const std::size_t i = static_cast<std::size_t>(y) * w + x;
    return alpha ? alpha[i] : static_cast<int>(rgba[i] >> 24);
  }
  // Sampled as the renderer samples the font texture: linearly between the
  // four texels around (u, v).
  float sample(float u, float v) const {
    const float tx = u * w - 0.5f, ty = v * h - 0.5f;
    const float fx = std::floor(tx), fy = std::floor(ty);
    const int x = static_cast<int>(fx), y = static_cast<int>(fy);
    const float ax = tx - fx, ay = ty - fy;
    const float top = at(x, y) + (at(x + 1, y) - at(x, y)) * ax;
    const float bottom = at(x, y + 1) + (at(x + 1, y + 1) - at(x, y + 1)) * ax;
    return top + (bottom - top) * ay;
  }
  // The same for a colour picture's texels, premultiplied: red, green,
  // blue and coverage.
  std::array<float, 4> sample_colour(float u, float v) const {
    auto texel = [&](int x, int y) {
      x = std::clamp(x, 0, w - 1);
      y = std::clamp(y, 0, h - 1);
      const unsigned int t = rgba[static_cast<std::size_t>(y) * w + x];
      const float a = static_cast<float>(t >> 24) / 255;
      return std::array<float, 4>{(t & 0xFF) * a, (t >> 8 & 0xFF) * a, (t >> 16 & 0xFF) * a, a * 255};
    };
    const float tx = u * w - 0.5f, ty = v * h - 0.5f;
    const float fx = std::floor(tx), fy = std::floor(ty);
    const int x = static_cast<int>(fx), y = static_cast<int>(fy);
    const float ax = tx - fx, ay = ty - fy;
    const auto a = texel(x, y), b = texel(x + 1, y), c = texel(x, y + 1), d = texel(x + 1, y + 1);
    std::array<float, 4> out{};
    for (int k = 0; k < 4; ++k) {
      const float top = a[k] + (b[k] - a[k]) * ax, bottom = c[k] + (d[k] - c[k]) * ax;
      out[k] = top + (bottom - top) * ay;
    }
    return out;
  }
};

Atlas font_atlas() {
  const ImFontAtlas& a = *ImGui::GetIO().Fonts;
  return {a.TexPixelsAlpha8, a.TexPixelsRGBA32, a.TexWidth, a.TexHeight};
}

// The pixels whose centres lie in [from, to), as the rasterizer takes them.
std::pair<int, int> pixel_span(float from, float to) {
  return {static_cast<int>(std::ceil(from - 0.5f)), static_cast<int>(std::ceil(to - 0.5f))};
}

void fill(std::uint8_t* line, int from, int to, ImU32 colour) {
  std::fill_n(reinterpret_cast<std::uint32_t*>(line) + from, std::max(to - from, 0), colour);
}

// `fg` over `d` at coverage `s` of 255, on the red and blue channels and on
// the green and alpha ones at once.
std::uint32_t over(std::uint32_t d, std::uint32_t fg, std::uint32_t s) {
  const std::uint32_t t = 255 - s;
  std::uint32_t rb = (d & 0xFF00FF) * t + (fg & 0xFF00FF) * s + 0x800080;
  std::uint32_t ga = ((d >> 8) & 0xFF00FF) * t + ((fg >> 8) & 0xFF00FF) * s + 0x800080;
  rb = ((rb + ((rb >> 8) & 0xFF00FF)) >> 8) & 0xFF00FF;
  ga = (ga + ((ga >> 8) & 0xFF00FF)) & 0xFF00FF00;
  return rb | ga;
}

// Threads that paint rows while the window's thread waits for them.
class Painters {
 public:
  static Painters& shared() {
    static Painters painters;
    return painters;
  }

  // Runs job(k) for every k below n on the painters, and then(k) here in
  // the order of k, each as soon as job(k) is done.
  void run_in_order(int n, const std::function<void(int)>& job, const std::function<void(int)>& then) {
    std::vector<std::atomic<bool>> done(static_cast<std::size_t>(n));
    const std::function<void(int)> marked = [&](int k) {
      job(k);
      done[static_cast<std::size_t>(k)].store(true);
      done[static_cast<std::size_t>(k)].notify_one();
    };
    start(n, marked);
    for (int k = 0; k < n; ++k) {
      done[static_cast<std::size_t>(k)].wait(false);
      then(k);
    }
    finish();
  }
  std::size_t threads() const { return threads_.size(); }

 private:
  void start(int n, const std::function<void(int)>& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      count_ = n;
      next_.store(0);
      busy_ = static_cast<int>(threads_.size());
      ++round_;
    }
    wake_.notify_all();
  }
  void finish() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }
  Painters() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned helpers = cores > 2 ? std::min(cores - 1, 7u) : 0;
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Painters() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void take(const std::function<void(int)>& job, int n) {
    for (int i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) job(i);
  }
  void work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const auto* job = job_;
      const int n = count_;
      lock.unlock();
      take(*job, n);
      lock.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* job_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  int busy_ = 0;
  std::uint64_t round_ = 0;
  bool stop_ = false;
};

}  // namespace

const TerminalRaster::Coverage& TerminalRaster::coverage(ImFont* font, float size, ImVec2 offset, std::string_view text,
                                                         float ppp) {
  std::string key(sizeof font + sizeof size + sizeof offset, '\0');
  std::memcpy(key.data(), &font, sizeof font);
  std::memcpy(key.data() + sizeof font, &size, sizeof size);
  std::memcpy(key.data() + sizeof font + sizeof size, &offset, sizeof offset);
  key += text;
  if (auto it = coverages_.find(key); it != coverages_.end()) return it->second;

  // The glyphs' rectangles as the toolkit lays text out: from the point
  // below the position, one advance after the other.
  struct Quad {
    float x0, y0, x1, y1, u0, v0, u1, v1;
    bool colour;
  };
  std::vector<Quad> quads;
  (void)for_each_cell_glyph(font, size, text, [&](const ImFontGlyph& g, const GlyphPlace& p) {
    if (!g.Visible) return;
    const float x = offset.x + p.x, y = offset.y + p.y;
    quads.push_back({(x + g.X0 * p.scale) * ppp, (y + g.Y0 * p.scale) * ppp, (x + g.X1 * p.scale) * ppp,
                     (y + g.Y1 * p.scale) * ppp, g.U0, g.V0, g.U1, g.V1, g.Colored != 0});
  });

  Coverage out;
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const Quad& q : quads) {
    const auto [qx0, qx1] = pixel_span(q.x0, q.x1);
    const auto [qy0, qy1] = pixel_span(q.y0, q.y1);
    if (qx1 <= qx0 || qy1 <= qy0) continue;
    x0 = std::min(x0, qx0), y0 = std::min(y0, qy0), x1 = std::max(x1, qx1), y1 = std::max(y1, qy1);
  }
  const Atlas atlas = font_atlas();
  const bool colour = atlas.rgba && std::ranges::any_of(quads, [](const Quad& q) { return q.colour; });
  if (x1 > x0 && y1 > y0 && colour) {
    // A colour picture keeps its colours; what is drawn with it (a mark)
    // is white over it, as the renderer draws the atlas's colours.
    out = {x0, y0, x1 - x0, y1 - y0, std::vector<std::uint8_t>(std::size_t(x1 - x0) * (y1 - y0), 0), {}};
    std::vector<std::array<float, 4>> premultiplied(out.alpha.size(), {0, 0, 0, 0});
    for (const Quad& q : quads) {
      const auto [qx0, qx1] = pixel_span(q.x0, q.x1);
      const auto [qy0, qy1] = pixel_span(q.y0, q.y1);
      for (int py = qy0; py < qy1; ++py) {
        const float v = q.v0 + (py + 0.5f - q.y0) / (q.y1 - q.y0) * (q.v1 - q.v0);
        for (int px = qx0; px < qx1; ++px) {
          const float u = q.u0 + (px + 0.5f - q.x0) / (q.x1 - q.x0) * (q.u1 - q.u0);
          const auto c = q.colour ? atlas.sample_colour(u, v) : [&] {
            const float a = atlas.sample(u, v);
            return std::array<float, 4>{a, a, a, a};
          }();
          auto& d = premultiplied[std::size_t(py - y0) * out.w + (px - x0)];
          for (int k = 0; k < 4; ++k) d[k] = c[k] + d[k] * (1 - c[3] / 255);
        }
      }
    }
    out.rgba.resize(out.alpha.size());
    for (std::size_t i = 0; i < premultiplied.size(); ++i) {
      const auto& c = premultiplied[i];
      const float a = std::clamp(c[3], 0.f, 255.f);
      out.alpha[i] = static_cast<std::uint8_t>(a + 0.5f);
      auto straight = [&](float v) {
        return static_cast<std::uint32_t>(std::clamp(a > 0 ? v * 255 / a : 0.f, 0.f, 255.f) + 0.5f);
      };
      out.rgba[i] = straight(c[0]) | straight(c[1]) << 8 | straight(c[2]) << 16 | 0xFF000000u;
    }
  } else if (x1 > x0 && y1 > y0) {
    out = {x0, y0, x1 - x0, y1 - y0, std::vector<std::uint8_t>(std::size_t(x1 - x0) * (y1 - y0), 0), {}};
    for (const Quad& q : quads) {
      const auto [qx0, qx1] = pixel_span(q.x0, q.x1);
      const auto [qy0, qy1] = pixel_span(q.y0, q.y1);
      for (int py = qy0; py < qy1; ++py) {
        const float v = q.v0 + (py + 0.5f - q.y0) / (q.y1 - q.y0) * (q.v1 - q.v0);
        std::uint8_t* line = &out.alpha[std::size_t(py - y0) * out.w];
        for (int px = qx0; px < qx1; ++px) {
          const float u = q.u0 + (px + 0.5f - q.x0) / (q.x1 - q.x0) * (q.u1 - q.u0);
          const int a = std::clamp(static_cast<int>(atlas.sample(u, v) + 0.5f), 0, 255);
          // Glyphs over each other (combining marks) blend as drawn.
          std::uint8_t& d = line[px - x0];
          d = static_cast<std::uint8_t>(d + a - (d * a + 127) / 255);
        }
      }
    }
  }
  return coverages_.emplace(std::move(key), std::move(out)).first->second;
}

void TerminalRaster::plan_row(const TerminalScreen& t, const TerminalRow* row, int v, ImVec2 origin,
                              const CellSize& cell, float ppp, RowPlan& plan) {
  const int cols = row ? std::min<int>(row->cells.size(), t.cols()) : 0;
  plan.v = v;
  plan.bg.assign(cols_, u32(colour::dark));
  plan.stamps.clear();
  plan.bars.clear();
  plan.builtin = false;
  colours_.resize(cols);
  // The cells painted, and those beside them whose glyphs may reach in (a
  // wide character's from two cells to the left).
  const int from = std::max(plan.c0 - 2, 0), to = std::min(plan.c1 + 1, cols);
  for (int c = from; c < to; ++c) {
    // Cells in a run of one pen have the same colours.
    const CellColours cc = c > from && row->cells[c].pen == row->cells[c - 1].pen
                               ? colours_[c - 1]
                               : resolve_cell_colours(row->cells[c].pen);
    colours_[c] = cc;
    if (!cc.default_bg) plan.bg[c] = cc.bg;
  }

  ImFont* regular = ui_fonts().mono;
  ImFont* bold = ui_fonts().mono_bold ? ui_fonts().mono_bold : regular;
  const float y = origin.y + v * cell.h;
  auto bar = [&](int cx, int w, float from, float to, ImU32 fg) {
    const auto [y0, y1] = pixel_span(from * ppp, to * ppp);
    plan.bars.push_back({cx, cx + w, std::max(y0, 0), std::min(y1, cell_h_), fg});
  };
  for (int c = from; c < to; ++c) {
    const TerminalCell& tc = row->cells[c];
    if (tc.length == 0 || (tc.pen.attrs & attr_hidden)) continue;
    const CellColours& cc = colours_[c];
    const int cx = c * cell_w_;
    const int w_px = cell_w_ * (tc.wide ? 2 : 1);
    const float w = cell.w * (tc.wide ? 2 : 1);
    const auto text = tc.contents();
    if (is_builtin_glyph(first_code_point(text))) {
      plan.builtin = true;
      continue;
    }
    if (!(text.size() == 1 && text[0] == ' ')) {
      ImFont* font = (tc.pen.attrs & attr_bold) ? bold : regular;
      // Where the toolkit would put the text, from the cell's corner.
      const float x = origin.x + cx / ppp;
      const CellText placed = place_cell_text(font, cell, text, {x, y}, w, ppp);
      const float fs = placed.size;
      const ImVec2 offset{std::floor(placed.at.x) - x, std::floor(placed.at.y) - y};
      const Coverage* k = nullptr;
      if (text.size() == 1) {
        Quick& q = quick_[(font == bold ? 128 : 0) + (text[0] & 0x7F)];
        if (!q.coverage || q.font != font || q.offset.x != offset.x || q.offset.y != offset.y)
          q = {font, offset, &coverage(font, fs, offset, text, ppp)};
        k = q.coverage;
      } else {
        k = &coverage(font, fs, offset, text, ppp);
      }
      if (k->w > 0) plan.stamps.push_back({cx, cc.fg, k});
    }
    if (tc.pen.attrs & attr_underline) bar(cx, w_px, cell.h - 2, cell.h - 1, cc.fg);
    if (tc.pen.attrs & attr_strike) bar(cx, w_px, cell.h / 2, cell.h / 2 + 1, cc.fg);
  }
  plan.cursor.clear();
  plan.cover.reset();
  if (cursor_ && cursor_->v == v) plan_cursor(plan);
}

void TerminalRaster::plan_cursor(RowPlan& plan) const {
  const CursorBox& c = *cursor_;
  const int x0 = c.col * cell_w_, x1 = std::min(x0 + cell_w_ * (c.wide ? 2 : 1), cols_ * cell_w_);
  const int thick = std::max(1, static_cast<int>(std::lround(cursor_thickness * ppp_)));
  switch (c.shape) {
    case CursorBox::Shape::block:
      plan.cursor.push_back({x0, x1, 0, cell_h_, cursor_colour_});
      for (const Stamp& stamp : plan.stamps)
        if (stamp.cx == x0) plan.cover = Stamp{stamp.cx, u32(colour::dark), stamp.coverage};
      break;
    case CursorBox::Shape::underline:
      plan.cursor.push_back({x0, x1, std::max(cell_h_ - thick, 0), cell_h_, cursor_colour_});
      break;
    case CursorBox::Shape::bar:
      plan.cursor.push_back({x0, std::min(x0 + thick, x1), 0, cell_h_, cursor_colour_});
      break;
    case CursorBox::Shape::outline: {
      const int line = std::max(1, static_cast<int>(std::lround(ppp_)));
      const ImU32 muted = u32(colour::muted);
      plan.cursor.push_back({x0, x1, 0, line, muted});
      plan.cursor.push_back({x0, x1, std::max(cell_h_ - line, 0), cell_h_, muted});
      plan.cursor.push_back({x0, std::min(x0 + line, x1), 0, cell_h_, muted});
      plan.cursor.push_back({std::max(x1 - line, x0), x1, 0, cell_h_, muted});
      break;
    }
  }
}

void TerminalRaster::paint(const RowPlan& plan) {
  const int width = cols_ * cell_w_;
  const std::size_t line_bytes = std::size_t(width) * 4;
  std::uint8_t* band = &pixels_[std::size_t(plan.v) * cell_h_ * line_bytes];
  // Only the columns that may differ: the rest of the row is as painted.
  const int left = plan.c0 * cell_w_, right = plan.c1 * cell_w_;
  if (left >= right) return;
  // Backgrounds: the first line, then copied down the row.
  for (int c = plan.c0; c < plan.c1; ++c) fill(band, c * cell_w_, (c + 1) * cell_w_, plan.bg[c]);
  for (int y = 1; y < cell_h_; ++y)
    std::memcpy(band + y * line_bytes + std::size_t(left) * 4, band + std::size_t(left) * 4,
                std::size_t(right - left) * 4);
  auto put = [&](const Stamp& stamp) {
    const Coverage& k = *stamp.coverage;
    const int from_y = std::max(k.y0, 0), to_y = std::min(k.y0 + k.h, cell_h_);
    const int from_x = std::max(stamp.cx + k.x0, left), to_x = std::min(stamp.cx + k.x0 + k.w, right);
    for (int py = from_y; py < to_y; ++py) {
      const std::size_t first = std::size_t(py - k.y0) * k.w + (from_x - stamp.cx - k.x0);
      const std::uint8_t* a = &k.alpha[first];
      auto* d = reinterpret_cast<std::uint32_t*>(band + py * line_bytes) + from_x;
      if (!k.rgba.empty()) {
        // A colour picture's own colours, whatever the cell's.
        const std::uint32_t* c = &k.rgba[first];
        for (int n = to_x - from_x; n > 0; --n, ++a, ++d, ++c)
          if (*a != 0) *d = over(*d, *c, *a);
        continue;
      }
      for (int n = to_x - from_x; n > 0; --n, ++a, ++d)
        if (*a != 0) *d = over(*d, stamp.fg, *a);
    }
  };
  auto fill_bars = [&](const std::vector<Bar>& bars) {
    for (const Bar& b : bars)
      for (int py = b.y0; py < b.y1; ++py)
        fill(band + py * line_bytes, std::max(b.x0, left), std::min(b.x1, right), b.fg);
  };
  for (const Stamp& stamp : plan.stamps) put(stamp);
  fill_bars(plan.bars);
  fill_bars(plan.cursor);
  if (plan.cover) put(*plan.cover);
}

bool TerminalRaster::draw(ImDrawList* draw, UiContext& ui, const TerminalScreen& t, ImVec2 origin, const CellSize& cell,
                          const std::optional<CursorBox>& cursor, ImU32 cursor_colour) {
  const ImVec2 clip_min = draw->GetClipRectMin(), clip_max = draw->GetClipRectMax();
  if (!update(ui, t, origin, cell, cursor, cursor_colour, clip_min, clip_max, false)) {
    drawn_frame_.reset();
    return false;
  }
  drawn_frame_ = ui.frame_number();
  origin_ = origin;
  cell_ = cell;
  clip_min_ = clip_min;
  clip_max_ = clip_max;
  draw->AddImage(texture_->id(), origin, {origin.x + cols_ * cell_w_ / ppp_, origin.y + rows_ * cell_h_ / ppp_});
  return true;
}

bool TerminalRaster::paint_ahead(UiContext& ui, const TerminalScreen& t, const std::optional<CursorBox>& cursor) {
  // A picture the last frame did not show, or of another size or with
  // other fonts, is made in the frame.
  if (drawn_frame_ != ui.frame_number() - 1 || !texture_ || t.cols() != cols_ || t.rows() != rows_ ||
      ui.pixels_per_point() != ppp_ || fonts_ != ui_fonts().build)
    return true;
  if (!update(ui, t, origin_, cell_, cursor, cursor_colour_, clip_min_, clip_max_, true)) {
    drawn_frame_.reset();
    return true;
  }
  // Drawn over the picture, a built-in glyph or the cursor needs the frame.
  return planned_ == 0 || (!builtin_planned_ && cursor.has_value() == cursor_.has_value());
}

bool TerminalRaster::update(UiContext& ui, const TerminalScreen& t, ImVec2 origin, const CellSize& cell,
                            const std::optional<CursorBox>& cursor, ImU32 cursor_colour, ImVec2 clip_min,
                            ImVec2 clip_max, bool ahead) {
  const float ppp = ui.pixels_per_point();
  const int cw = static_cast<int>(std::lround(cell.w * ppp)), ch = static_cast<int>(std::lround(cell.h * ppp));
  const int width = t.cols() * cw, height = t.rows() * ch;
  if (width <= 0 || height <= 0 || !ui_fonts().mono) return false;
  {
    const Atlas atlas = font_atlas();
    if ((!atlas.alpha && !atlas.rgba) || atlas.w <= 0 || atlas.h <= 0) return false;
  }
  // The toolkit puts text on whole points: what a cell shows depends on
  // where the grid lies between two points.
  const ImVec2 fraction{origin.x - std::floor(origin.x), origin.y - std::floor(origin.y)};
  if (!texture_ || cols_ != t.cols() || rows_ != t.rows() || cell_w_ != cw || cell_h_ != ch || font_ != cell.font ||
      ppp_ != ppp || fonts_ != ui_fonts().build || fraction_.x != fraction.x || fraction_.y != fraction.y) {
    if (static_cast<std::uint32_t>(std::max(width, height)) > ui.max_texture_side()) {
      texture_.reset();
      return false;
    }
    if (!texture_ || texture_->width != static_cast<std::uint32_t>(width) ||
        texture_->height != static_cast<std::uint32_t>(height)) {
      texture_.reset();
      texture_ = ui.make_screen_texture(width, height);
      if (!texture_) return false;
    }
    if (font_ != cell.font || ppp_ != ppp || fonts_ != ui_fonts().build || quick_.empty()) {
      coverages_.clear();
      quick_.assign(256, {});
    }
    cols_ = t.cols(), rows_ = t.rows(), cell_w_ = cw, cell_h_ = ch, font_ = cell.font, ppp_ = ppp;
    fonts_ = ui_fonts().build;
    fraction_ = fraction;
    pixels_.assign(std::size_t(width) * height * 4, 0);
    texture_->keep_pixels(pixels_.data(), static_cast<std::size_t>(width));
    painted_.assign(rows_, {});
    known_.assign(rows_, false);
    unsent_ = {};
  }
  // What was painted ahead of this frame goes to the texture now.
  if (!unsent_.empty() && !ahead) {
    const PixelRect& u = unsent_;
    texture_->write(u.x0, u.y0, u.x1 - u.x0, u.y1 - u.y0, &pixels_[(std::size_t(u.y0) * width + std::size_t(u.x0)) * 4],
                    width);
    unsent_ = {};
  }

  // The coverages of a frame's rows stay where they are until it is painted.
  if (coverages_.size() > 8192) {
    coverages_.clear();
    quick_.assign(256, {});
  }
  const int offset = static_cast<int>(t.view_offset());
  // The cursor goes into the picture unless a built-in glyph lies under
  // it: drawn over the picture, the glyph would cover the cursor.
  std::optional<CursorBox> wanted = cursor;
  if (wanted && (wanted->v >= rows_ || wanted->col >= cols_)) wanted.reset();
  if (wanted) {
    const TerminalRow& row = t.row(wanted->v - offset);
    const auto col = static_cast<std::size_t>(wanted->col);
    if (col < row.cells.size() && is_builtin_glyph(first_code_point(row.cells[col].contents()))) wanted.reset();
  }
  const std::optional<CursorBox> was = cursor_;
  const bool cursor_changed = wanted != was || (wanted && cursor_colour != cursor_colour_);
  cursor_ = wanted;
  cursor_colour_ = cursor_colour;
  std::size_t planned = 0;
  builtin_planned_ = false;
  // Ahead of a frame only the rows output wrote and the cursor's are looked
  // at; the frame compares them all.
  const TerminalScreen::Touched touched = t.touched();
  const bool only_touched = ahead && !touched.all && offset == 0;
  auto cursor_on = [&](int v) { return cursor_changed && ((was && was->v == v) || (wanted && wanted->v == v)); };
  for (int v = 0; v < rows_; ++v) {
    if (only_touched && known_[v] && (v < touched.from || v >= touched.to) && !cursor_on(v)) continue;
    const int index = v - offset;
    const TerminalRow* row = index < -static_cast<int>(t.scrollback_rows()) ? nullptr : &t.row(index);
    const std::size_t n = row ? std::min<std::size_t>(row->cells.size(), cols_) : 0;
    auto& painted = painted_[v];
    // The cells from `first` to `last` differ from those painted.
    std::size_t first = 0, last = cols_;
    if (known_[v]) {
      auto same = [&](std::size_t c) { return std::memcmp(&painted[c], &row->cells[c], sizeof(TerminalCell)) == 0; };
      const std::size_t both = std::min(n, painted.size());
      // Most rows are as they were: one comparison of the whole row.
      if (painted.size() == n &&
          (n == 0 || std::memcmp(painted.data(), row->cells.data(), n * sizeof(TerminalCell)) == 0))
        first = both;
      while (first < both && same(first)) ++first;
      bool changed = first < both || painted.size() != n;
      if (changed) {
        last = std::max(n, painted.size());
        if (painted.size() == n)
          while (last > first && same(last - 1)) --last;
      }
      // The cells the cursor left and those it came to.
      if (cursor_changed)
        for (const auto& c : {was, wanted})
          if (c && c->v == v) {
            const auto c0 = static_cast<std::size_t>(c->col), c1 = c0 + (c->wide ? 2 : 1);
            first = changed ? std::min(first, c0) : c0;
            last = changed ? std::max(last, c1) : c1;
            changed = true;
          }
      if (!changed) continue;
    }
    if (plans_.size() <= planned) plans_.resize(planned + 1);
    RowPlan& plan = plans_[planned++];
    // A character's glyph may reach a little into the cells beside it.
    plan.c0 = first > 0 ? static_cast<int>(first) - 1 : 0;
    plan.c1 = std::min(static_cast<int>(last) + 1, cols_);
    plan_row(t, row, v, origin, cell, ppp, plan);
    builtin_planned_ = builtin_planned_ || plan.builtin;
    if (row)
      painted.assign(row->cells.begin(), row->cells.begin() + static_cast<std::ptrdiff_t>(n));
    else
      painted.clear();
    known_[v] = true;
  }
  // Consecutive rows among plans [from, to) go to the picture in one write.
  auto send = [&](std::size_t from, std::size_t to) {
    const std::size_t line = std::size_t(width) * 4;
    for (std::size_t i = from; i < to;) {
      std::size_t j = i + 1;
      while (j < to && plans_[j].v == plans_[j - 1].v + 1) ++j;
      const int top = plans_[i].v, bottom = plans_[j - 1].v + 1;
      int c0 = cols_, c1 = 0;
      for (std::size_t k = i; k < j; ++k) c0 = std::min(c0, plans_[k].c0), c1 = std::max(c1, plans_[k].c1);
      // Ahead of a frame the window puts these pixels from the picture kept
      // here; the texture, which only a frame draws from, takes them then.
      const PixelRect r{c0 * cw, top * ch, c1 * cw, bottom * ch};
      if (ahead)
        unsent_ = unsent_.with(r);
      else
        texture_->write(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0,
                        &pixels_[std::size_t(top) * ch * line + std::size_t(c0) * cw * 4], width);
      ui.changed_on_screen(
          std::max(origin.x + c0 * cw / ppp, clip_min.x), std::max(origin.y + top * cell.h, clip_min.y),
          std::min(origin.x + c1 * cw / ppp, clip_max.x), std::min(origin.y + bottom * cell.h, clip_max.y));
      i = j;
    }
  };
  // A screen's worth of rows is painted in stripes on the painters, each
  // sent while the ones after it are painted; a few rows (a typed letter's)
  // are painted here: handing them over would cost more.
  constexpr std::size_t stripe = 2;
  if (planned >= 8 && Painters::shared().threads() > 0) {
    const auto stripes = static_cast<int>((planned + stripe - 1) / stripe);
    Painters::shared().run_in_order(
        stripes,
        [&](int k) {
          for (std::size_t i = k * stripe; i < std::min(planned, (k + 1) * stripe); ++i) paint(plans_[i]);
        },
        [&](int k) { send(k * stripe, std::min(planned, (k + 1) * stripe)); });
  } else {
    for (std::size_t i = 0; i < planned; ++i) paint(plans_[i]);
    send(0, planned);
  }
  planned_ = planned;
  t.clear_touched();
  return true;
}

}  // namespace quorvel::desktop
