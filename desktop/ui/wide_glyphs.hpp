#pragma once
// Glyphs the monospace face lacks (Chinese, Japanese and Korean text) come
// from a fallback face of the system's. The atlas holds only the ones some
// text has asked for: drawing code that meets a missing one asks for it,
// and the window builds the fonts again before its next frame.
//
//   fallback faces tried, in order: WenQuanYi Micro Hei, Noto Sans CJK,
//   WenQuanYi Zen Hei, Droid Sans Fallback

#include <cstdint>

namespace quorvel::desktop {

// Asks for the glyph of `cp` when it lies in the blocks the fallback face
// serves and was not asked for before; true when the fonts are to be built
// again for it.
bool want_wide_glyph(char32_t cp);
// True while glyphs were asked for since the last build of the fonts.
bool wide_glyphs_pending();

}  // namespace quorvel::desktop
