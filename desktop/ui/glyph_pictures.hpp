#pragma once
// Glyphs that the terminal's fonts hold as pictures of their own in the
// atlas (fonts.hpp: picture_glyph): those beyond the basic plane, of which
// the toolkit's own glyphs hold none, and those that only a face of colour
// pictures holds, which its builder cannot render. One build of the fonts
// makes them around the atlas's build: room for each before, their pixels
// and glyphs after.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "desktop/ui/fonts.hpp"

struct ImFont;
struct ImFontAtlas;

namespace quorvel::desktop {

class PictureBuild {
 public:
  // The glyphs of the build before are gone.
  PictureBuild();
  // Before the atlas is built: the pictures of `wanted` for `font` of
  // `size` pixels, from the first of `faces` that holds each.
  void add(ImFontAtlas& atlas, ImFont* font, float size, const std::vector<const FontFile*>& faces,
           const std::vector<char32_t>& wanted);
  // After it is built: their pixels into the atlas and their glyphs.
  void finish(ImFontAtlas& atlas);

  // A glyph as a picture of the atlas: its coverage (and its colours, for
  // a colour face's), where it goes, and the glyph that will point at it. A
  // picture the other terminal font made from the same face is `shared`:
  // its pixels are that one's.
  struct Picture {
    ImFont* font;
    int rect;
    std::vector<std::uint8_t> alpha;
    std::vector<std::uint32_t> rgba;  // straight colours, the atlas's order
    int w, h, left, top;
    float advance;
    char32_t cp;
    bool coloured = false, shared = false;
  };
  // The pictures made, by face and code point.
  using PicturesMade = std::map<std::pair<const FontFile*, char32_t>, std::size_t>;

 private:
  std::vector<Picture> pictures_;
  PicturesMade made_;
};

// Whether the last build may hold a picture for the code point: true
// beyond the basic plane.
bool has_picture(char32_t cp);

}  // namespace quorvel::desktop
