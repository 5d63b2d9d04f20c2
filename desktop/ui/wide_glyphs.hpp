#pragma once
// Glyphs the app's faces lack (Chinese, Japanese and Korean text) come from
// a fallback face of the system's, merged into every font: the terminal's
// and the pages'. The atlas holds only the ones some text has asked for:
// drawing code that meets a missing one asks for it (the widget kit asks
// for the glyphs of every label and field it draws), and the window builds
// the fonts again before its next frame.
//
//   fallback faces tried, in order: WenQuanYi Micro Hei, Noto Sans CJK,
//   WenQuanYi Zen Hei, Droid Sans Fallback

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::desktop {

// Asks for the glyph of `cp` when it lies in the blocks the fallback face
// serves and was not asked for before; true when the fonts are to be built
// again for it.
bool want_wide_glyph(char32_t cp);
// Asks for each glyph of the UTF-8 `text` that lies in those blocks.
void want_glyphs_of(std::string_view text);
// True while glyphs were asked for since the last build of the fonts.
bool wide_glyphs_pending();
// How many glyphs of the fallback face the last build of the fonts holds.
std::size_t wide_glyphs_built();

}  // namespace quorvel::desktop
