#include "desktop/ui/glyph_pictures.hpp"

#include <imgui.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

std::map<std::pair<const ImFont*, char32_t>, ImFontGlyph> picture_glyphs;
// The code points of the basic plane that have pictures, checked first.
std::bitset<0x10000> pictured;

using Picture = PictureBuild::Picture;

// The pictures rendered for the last build and for this one, by face (its
// file and its place in the file), code point and size: a build renders
// only those that the last one did not have. A screen's worth of colour
// pictures, each scaled from a large bitmap, takes the better part of a
// second to render.
using RenderedKey = std::tuple<fs::path, int, char32_t, float>;
std::map<RenderedKey, Picture> rendered_before, rendered_now;

// A face's picture (premultiplied BGRA, or coverage) made `scale` times as
// large by averaging the pixels under each: a colour face's are of a size
// of its own (109 pixels high, say), far above a terminal's 13.
void scale_picture(const FT_Bitmap& bitmap, float scale, Picture& out) {
  const int w = static_cast<int>(bitmap.width), h = static_cast<int>(bitmap.rows);
  const bool bgra = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
  out.w = std::max(1, static_cast<int>(std::lround(w * scale)));
  out.h = std::max(1, static_cast<int>(std::lround(h * scale)));
  out.alpha.assign(std::size_t(out.w) * out.h, 0);
  if (bgra) out.rgba.assign(out.alpha.size(), 0);
  for (int y = 0; y < out.h; ++y) {
    const int y0 = std::min(h - 1, y * h / out.h), y1 = std::max(y0 + 1, std::min(h, (y + 1) * h / out.h));
    for (int x = 0; x < out.w; ++x) {
      const int x0 = std::min(w - 1, x * w / out.w), x1 = std::max(x0 + 1, std::min(w, (x + 1) * w / out.w));
      unsigned sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const unsigned char* row = bitmap.buffer + std::ptrdiff_t(sy) * bitmap.pitch;
        for (int sx = x0; sx < x1; ++sx) {
          if (bgra) {
            for (int k = 0; k < 4; ++k) sum[k] += row[sx * 4 + k];
          } else {
            sum[3] += row[sx];
          }
        }
      }
      const unsigned n = unsigned(y1 - y0) * unsigned(x1 - x0);
      const unsigned a = (sum[3] + n / 2) / n;
      const std::size_t i = std::size_t(y) * out.w + x;
      out.alpha[i] = static_cast<std::uint8_t>(a);
      if (bgra && a > 0) {
        // Premultiplied blue, green, red to straight red, green, blue.
        auto straight = [&](unsigned v) { return std::min(255u, (v * 255 + sum[3] / 2) / std::max(sum[3], 1u)); };
        out.rgba[i] = straight(sum[2]) | straight(sum[1]) << 8 | straight(sum[0]) << 16 | a << 24;
      }
    }
  }
}

// The glyph `index` of `face`, made `scale` times as large; none when the
// face cannot render it.
std::optional<Picture> render_picture(FT_Face face, FT_UInt index, float scale, char32_t cp) {
  const FT_Int32 load = FT_HAS_COLOR(face) ? FT_LOAD_COLOR : FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT;
  if (FT_Load_Glyph(face, index, FT_IS_SCALABLE(face) ? load : FT_LOAD_COLOR) != 0 ||
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
    return std::nullopt;
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  Picture picture{.font = nullptr,
                  .rect = -1,
                  .alpha = {},
                  .rgba = {},
                  .w = 0,
                  .h = 0,
                  .left = static_cast<int>(std::lround(face->glyph->bitmap_left * scale)),
                  .top = static_cast<int>(std::lround(face->glyph->bitmap_top * scale)),
                  .advance = std::ceil(static_cast<float>(face->glyph->advance.x) / 64 * scale),
                  .cp = cp};
  const bool gray = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.pitch >= static_cast<int>(bitmap.width);
  const bool bgra = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA && bitmap.pitch >= static_cast<int>(bitmap.width) * 4;
  if ((gray || bgra) && bitmap.width > 0 && bitmap.rows > 0) {
    scale_picture(bitmap, scale, picture);
    picture.coloured = !picture.rgba.empty();
  }
  return picture;
}

}  // namespace

PictureBuild::PictureBuild() {
  picture_glyphs.clear();
  pictured.reset();
  rendered_before = std::exchange(rendered_now, {});
}

// Renders the wanted pictures for `font` from the first of `faces` that
// holds each, at the font's size: a face of outlines as the toolkit's
// FreeType builder renders its glyphs (light hinting, no embedded
// bitmaps), a face of pictures from its colour layers or from the strike
// nearest above the size, scaled so that the face's line is the font's.
// Makes room for each in the atlas.
void PictureBuild::add(ImFontAtlas& atlas, ImFont* font, float size, const std::vector<const FontFile*>& faces,
                       const std::vector<char32_t>& wanted) {
  std::vector<Picture>& out = pictures_;
  PicturesMade& made = made_;
  if (wanted.empty() || !font) return;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  struct Opened {
    const FontFile* file;
    FT_Face face;
    float scale;
  };
  std::vector<Opened> opened;
  for (const FontFile* file : faces) {
    FT_Face face = nullptr;
    if (!file || FT_New_Memory_Face(library, file->bytes.data(), static_cast<FT_Long>(file->bytes.size()), file->face,
                                    &face) != 0)
      continue;
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    float scale = 1;
    if (FT_IS_SCALABLE(face)) {
      FT_Size_RequestRec request{};
      request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
      request.height = static_cast<FT_Long>(static_cast<std::uint32_t>(size) * 64);
      FT_Request_Size(face, &request);
    } else {
      // The smallest strike of the size or above, or else the largest.
      const FT_Pos wanted = static_cast<FT_Pos>(size * 64);
      int best = -1;
      for (int i = 0; i < face->num_fixed_sizes; ++i) {
        const FT_Pos h = face->available_sizes[i].y_ppem, b = best < 0 ? 0 : face->available_sizes[best].y_ppem;
        if (best < 0 || (h >= wanted ? b < wanted || h < b : b < wanted && h > b)) best = i;
      }
      if (best < 0 || FT_Select_Size(face, best) != 0) {
        FT_Done_Face(face);
        continue;
      }
      const float line = static_cast<float>(face->size->metrics.ascender - face->size->metrics.descender) / 64;
      scale = line > 0 ? size / line : 1;
    }
    opened.push_back({file, face, scale});
  }
  for (char32_t cp : wanted) {
    for (const auto& [file, face, scale] : opened) {
      const FT_UInt index = FT_Get_Char_Index(face, cp);
      if (index == 0) continue;
      // The bold font's glyph from the regular's face (a symbol, an emoji)
      // is the regular font's picture.
      if (const auto it = made.find({file, cp}); it != made.end()) {
        const Picture& first = out[it->second];
        out.push_back({font, first.rect, {}, {}, first.w, first.h, first.left, first.top,
                       first.advance, cp, first.coloured, true});
        break;
      }
      const RenderedKey key{file->path, file->face, cp, size};
      auto rendered = rendered_now.find(key);
      if (rendered == rendered_now.end()) {
        if (auto before = rendered_before.find(key); before != rendered_before.end()) {
          rendered = rendered_now.emplace(key, std::move(before->second)).first;
          rendered_before.erase(before);
        } else if (auto picture = render_picture(face, index, scale, cp)) {
          rendered = rendered_now.emplace(key, std::move(*picture)).first;
        } else {
          break;
        }
      }
      Picture picture = rendered->second;
      picture.font = font;
      if (picture.w > 0) picture.rect = atlas.AddCustomRectRegular(picture.w, picture.h);
      made[{file, cp}] = out.size();
      out.push_back(std::move(picture));
      break;
    }
  }
  for (const auto& o : opened) FT_Done_Face(o.face);
  FT_Done_FreeType(library);
}

// After the atlas is built: the pictures into its pixels, and their glyphs,
// placed on the font's baseline as the builder places the others. The
// colours go into the atlas's colour pixels, which the renderer takes.
void PictureBuild::finish(ImFontAtlas& atlas) {
  const std::vector<Picture>& pictures = pictures_;
  unsigned char* pixels = atlas.TexPixelsAlpha8;
  bool colours = false;
  for (const Picture& p : pictures) {
    ImFontGlyph glyph{};
    glyph.Codepoint = static_cast<unsigned int>(p.cp);
    glyph.AdvanceX = p.advance;
    if (p.rect >= 0 && pixels) {
      const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect);
      if (!p.shared)
        for (int y = 0; y < p.h; ++y)
          std::copy_n(&p.alpha[std::size_t(y) * p.w], p.w,
                      pixels + std::size_t(rect->Y + y) * atlas.TexWidth + rect->X);
      ImVec2 uv0, uv1;
      atlas.CalcCustomRectUV(rect, &uv0, &uv1);
      glyph.Visible = 1;
      glyph.Colored = p.coloured ? 1 : 0;
      colours = colours || glyph.Colored;
      glyph.X0 = static_cast<float>(p.left);
      glyph.Y0 = std::round(p.font->Ascent) - static_cast<float>(p.top);
      glyph.X1 = glyph.X0 + static_cast<float>(p.w);
      glyph.Y1 = glyph.Y0 + static_cast<float>(p.h);
      glyph.U0 = uv0.x, glyph.V0 = uv0.y, glyph.U1 = uv1.x, glyph.V1 = uv1.y;
    }
    picture_glyphs[{p.font, p.cp}] = glyph;
    if (p.cp < pictured.size()) pictured.set(p.cp);
  }
  if (!colours) return;
  // The colour pixels made from the coverage (white, as the renderer
  // would), then the colour pictures over them.
  unsigned char* rgba = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsRGBA32(&rgba, &w, &h);
  auto* texels = reinterpret_cast<std::uint32_t*>(rgba);
  for (const Picture& p : pictures) {
    if (p.rect < 0 || p.shared || p.rgba.empty() || !texels) continue;
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect);
    for (int y = 0; y < p.h; ++y)
      std::copy_n(&p.rgba[std::size_t(y) * p.w], p.w, texels + std::size_t(rect->Y + y) * w + rect->X);
  }
  atlas.TexPixelsUseColors = true;
}

const ImFontGlyph* picture_glyph(const ImFont* font, char32_t cp) {
  if (cp < pictured.size() && !pictured.test(cp)) return nullptr;
  const auto it = picture_glyphs.find({font, cp});
  return it == picture_glyphs.end() ? nullptr : &it->second;
}

bool has_picture(char32_t cp) { return cp >= pictured.size() || pictured.test(cp); }

}  // namespace quorvel::desktop
