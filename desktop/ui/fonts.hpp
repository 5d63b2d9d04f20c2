#pragma once
// The window's fonts: the system's when it has them, the toolkit's built-in
// font otherwise. Four files are looked for once at start (proportional,
// monospace, semibold, bold monospace); each text size the pages use is one
// font of the toolkit's atlas, built again, between frames, when the zoom
// changes. A glyph that a bold face lacks comes from its regular face, one
// that the family lacks from the faces after it, and one that no face
// loaded holds from an installed face that holds it (system_faces.hpp);
// glyphs beyond Latin come into every font as texts ask for them
// (wide_glyphs.hpp), the ideographs of a text that one font alone draws
// into that font, those of terminal cells and those beyond the basic plane
// into the terminal's fonts alone (as pictures of their own:
// glyph_pictures.hpp). Faces beyond the four are read off the window's
// thread (face_reader.hpp).
//
//   family      files tried, in order (the first that reads)
//   system-ui   Ubuntu Sans, Noto Sans, Liberation Sans
//   mono        DejaVu Sans Mono (bold: DejaVu Sans Mono Bold)
//   semibold    Noto Sans Bold, Liberation Sans Bold

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ImFont;
struct ImFontGlyph;

namespace quorvel::desktop {

struct FontFile {
  std::filesystem::path path;
  std::vector<std::uint8_t> bytes;
  int face = 0;
};

struct FontFiles {
  std::optional<FontFile> ui, mono, semibold, mono_bold;
};

// The first candidate of each list that can be read.
FontFiles find_ui_fonts();
// The same over candidate lists of the caller's (tests).
FontFiles find_ui_fonts(const std::vector<std::filesystem::path>& ui, const std::vector<std::filesystem::path>& mono,
                        const std::vector<std::filesystem::path>& semibold,
                        const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& mono_bold);

// The fonts the drawing code names, by size in points at zoom 1.
struct FontSet {
  ImFont* body = nullptr;        // 14, proportional
  ImFont* small = nullptr;       // 12
  ImFont* text13 = nullptr;      // 13 (quiet buttons)
  ImFont* heading = nullptr;     // 17 semibold
  ImFont* semibold14 = nullptr;  // buttons
  ImFont* semibold12 = nullptr;  // badges, pills
  ImFont* title = nullptr;       // 22 semibold (page titles)
  ImFont* tagline = nullptr;     // 23 semibold
  ImFont* code = nullptr;        // 26 monospace (codes to read out)
  ImFont* mono = nullptr;        // 13 monospace
  ImFont* mono_bold = nullptr;   // 13 bold monospace
  ImFont* mono_small = nullptr;  // 11.5 monospace (a text shown as it is kept)
  // Counts the builds: pictures made from the fonts of an earlier one are stale.
  std::uint64_t build = 0;
};

// Builds the atlas of the current GUI context at `zoom`; the previous
// fonts become invalid. Outside a frame only.
const FontSet& build_ui_fonts(const FontFiles& files, float zoom);
// The fonts of the last build.
const FontSet& ui_fonts();

// The glyph of a code point that the terminal's fonts (mono and
// mono_bold) hold as a picture of their own, once a build holds it: one
// beyond the basic plane (𝔸, 😀), of which the toolkit's own glyphs hold
// none, or one that only a face of colour pictures holds (✅). Null
// otherwise. A colour picture's glyph is `Colored`: drawn untinted.
const ImFontGlyph* picture_glyph(const ImFont* font, char32_t cp);

}  // namespace quorvel::desktop
