#pragma once
// Glyphs beyond the fonts' base ranges (Latin, punctuation, arrows,
// shapes): every other glyph that the system's faces hold, Cyrillic, Greek,
// Hebrew, mathematics, dingbats, combining marks, and Chinese, Japanese and
// Korean from a wide fallback face. The atlas holds only what some text has
// asked for: drawing code that meets a glyph the fonts lack asks for it (the
// widget kit asks for the glyphs of every label and field it draws, the
// terminal for those of its cells, in its own fonts), and the window builds
// the fonts again before its next frame. A glyph asked for brings the 128
// code points around it that the faces hold, a script's letters at once;
// the wide face's ideographs and Hangul come one by one.
//
//   a glyph comes from the first face of its font's family that has it:
//   the family's own faces (bold before regular), then DejaVu Sans, then
//   the wide face: WenQuanYi Micro Hei, Noto Sans CJK, WenQuanYi Zen Hei,
//   Droid Sans Fallback (the first found), then the installed faces that
//   fontconfig named for glyphs that none of these holds (system_faces.hpp)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

struct ImFont;

namespace quorvel::desktop {

// Asks for the glyph of `cp` when the fonts were not built with it and it
// was not asked for before; true when a face read holds it and the fonts
// are to be built again for it. One that no face read holds is looked up
// among the system's faces, and the wide face read where it may hold it,
// off the window's thread (face_reader.hpp).
bool want_glyph(char32_t cp);
// Asks for each glyph of the UTF-8 `text`.
void want_glyphs_of(std::string_view text);
// The same for a text that `font` (one of the fonts of ui_fonts()) alone
// draws: of ideographs and Hangul it holds a bounded number of its own,
// those drawn last; the other glyphs come into every font.
void want_glyphs_of(std::string_view text, const ImFont* font);
// The same for the monospace fonts alone, for the text of terminal cells:
// of ideographs and Hangul they hold a bounded number, those asked for last.
bool want_terminal_glyph(char32_t cp);
void want_terminal_glyphs_of(std::string_view text);
// How many cells the terminals show, at most, each frame: the monospace
// fonts keep at least as many of the glyphs that cells ask for by the
// thousand (ideographs, pictures), so that a screen full of different ones
// shows them all.
void terminal_cells_shown(std::size_t cells);
// Between two frames: takes what the face reader found and hands it the
// next few of the glyphs asked for that no face read holds, those asked for
// last first; true while glyphs asked for wait for a build of the fonts or
// for a face to be read.
bool wide_glyphs_pending();
// Called from the face reader's thread when it found something: the window
// then comes round between frames (wide_glyphs_pending).
void wake_for_faces_read(std::function<void()> wake);
// Until the face reader answered what it was handed, taking the answers:
// for a window drawn frame by frame (tests), whose frames would otherwise
// race the reader, once a frame before its step, which hands it the next.
void wait_for_faces_read();
// True while glyphs asked for wait for a build of the fonts.
bool wide_glyphs_to_build();
// How many code points the system's faces were looked up for: once each,
// and only for those that no face read holds.
std::size_t system_face_look_ups();
// How many glyphs of the wide face's ideographs and Hangul the last build
// of the pages' fonts holds: those that all of them hold, and each one's own.
std::size_t wide_glyphs_built();

// When a window builds its fonts again for the glyphs asked for. Output
// that brings new glyphs on every screen (random bytes, a walk through
// Unicode) would have them built before every frame, and a build takes
// longer than many frames: a build for glyphs comes at once after a quiet
// while, the next no sooner than `gap_secs` after it, and until then the
// cells show the replacement glyph.
class GlyphBuildPace {
 public:
  static constexpr double gap_secs = 0.5;
  // `now` in seconds of the window's own clock.
  bool due(double now) const { return !last_ || now - *last_ >= gap_secs; }
  double wait_secs(double now) const { return due(now) ? 0 : *last_ + gap_secs - now; }
  void built(double now) { last_ = now; }

  // What a window does about the glyphs asked for, between two frames and
  // after each frame (whose cells asked for glyphs): takes what the face
  // reader found, and tells whether to build the fonts now and, where not,
  // in how many seconds to come round again (none: nothing waits but the
  // face reader, which wakes the window).
  struct Step {
    bool build = false;
    std::optional<double> again_in;
  };
  Step step(double now) const;

 private:
  std::optional<double> last_;
};

}  // namespace quorvel::desktop
