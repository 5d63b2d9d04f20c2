#include "desktop/ui/fonts.hpp"

#include <sys/stat.h>

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/code_points.hpp"
#include "base/private_file.hpp"
#include "desktop/ui/system_faces.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

// Built always: Latin, general punctuation (… ’ “ ”), arrows, the minus sign
// and the geometric shapes (● ○) of the tray and the pages. Any other glyph
// comes once a text asks for it (wide_glyphs.hpp).
const ImWchar base_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2212, 0x2212, 0x25A0, 0x25FF, 0};

const std::vector<fs::path> ui_candidates = {
    "/usr/share/fonts/truetype/ubuntu/UbuntuSans[wdth,wght].ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
};
const std::vector<fs::path> mono_candidates = {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
const std::vector<fs::path> semibold_candidates = {
    "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
};
const std::vector<std::pair<fs::path, fs::path>> mono_bold_candidates = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"},
};
// Scripts and signs that the faces above may lack (Hebrew, Arabic, the
// tray's dots, mathematics, dingbats).
const fs::path symbol_fallback = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

const std::vector<fs::path> wide_candidates = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
};

std::optional<FontFile> first_readable(const std::vector<fs::path>& candidates) {
  for (const auto& path : candidates) {
    auto bytes = read_file(path);
    if (bytes && !bytes->empty()) return FontFile{path, std::move(*bytes), 0};
  }
  return std::nullopt;
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The code points of the basic plane that a face holds, from its own map,
// and those beyond it.
using Coverage = std::bitset<0x10000>;
struct FaceMap {
  Coverage basic;
  std::set<char32_t> beyond;
};
FaceMap map_of(const FontFile& file) {
  FaceMap out;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return out;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, file.bytes.data(), static_cast<FT_Long>(file.bytes.size()), file.face, &face) == 0) {
    FT_UInt index = 0;
    for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index)) {
      if (c < out.basic.size())
        out.basic.set(c);
      else
        out.beyond.insert(static_cast<char32_t>(c));
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return out;
}

FontSet current;
std::optional<FontFile> symbols;

// What the faces of the last build hold, together.
Coverage held;
std::set<char32_t> held_beyond;
// The wide face (Chinese, Japanese, Korean), read when first needed, and
// what it holds.
std::optional<FontFile> wide_face;
Coverage wide_held;
std::set<char32_t> wide_held_beyond;
bool wide_looked = false;
// Installed faces that fontconfig named for code points none of the faces
// above holds, in the order they were named, and what they hold together.
std::vector<FontFile> system_faces;
Coverage system_held;
std::set<char32_t> system_held_beyond;
// Every code point of Unicode, one bit each.
using AllCodePoints = std::bitset<0x110000>;
// Code points that no face read so far holds, asked about between frames,
// a few a frame, those drawn last first: a face named for one is read whole
// and mapped. Output may bring them by the thousand (random bytes, a walk
// through Unicode): the oldest beyond `look_ups_waiting_max` are let go
// unasked, to be asked for again when a cell shows them. Each code point is
// asked about once, whatever the answer.
struct LookUp {
  char32_t cp;
  bool terminal;  // for the monospace fonts alone
};
constexpr std::size_t look_ups_per_frame = 8;
constexpr std::size_t look_ups_waiting_max = 256;
std::deque<LookUp> to_look_up;
AllCodePoints asked_about;
std::size_t looked_up = 0;

// Glyphs of a kind that output may bring by the thousand: a font keeps at
// most `max` of them, those its screens asked for last. Once full it starts
// again from those asked for since the last build, or from the one asked
// for now when those alone fill it, and `dropped` hears of each it lets go,
// to be asked for again when a cell shows it. Were they all kept, every
// ideograph a flood of output showed would grow the atlas to 4096 x 16384
// pixels, which memory holds twice (as coverage and as colours).
class RecentGlyphs {
 public:
  explicit RecentGlyphs(std::size_t max) : max_(max) {}
  template <class Dropped>
  void add(char32_t cp, Dropped dropped) {
    if (held_.size() >= max_) {
      std::set<char32_t> keep = fresh_.size() < max_ ? fresh_ : std::set<char32_t>{};
      for (char32_t c : held_)
        if (!keep.contains(c)) dropped(c);
      fresh_ = keep;
      held_ = std::move(keep);
    }
    held_.insert(cp);
    fresh_.insert(cp);
  }
  void built() { fresh_.clear(); }
  const std::set<char32_t>& held() const { return held_; }

 private:
  std::size_t max_;
  std::set<char32_t> held_, fresh_;
};

// Code points beyond the basic plane (mathematical letters, emoji, cards):
// the toolkit's glyphs are of the basic plane alone, so the terminal's two
// fonts get each one asked for as a picture of its own in the atlas,
// rendered from the face as the toolkit renders the others.
constexpr std::size_t beyond_glyphs_max = 1024;
AllCodePoints beyond_known;
RecentGlyphs beyond_wanted(beyond_glyphs_max);
std::map<std::pair<const ImFont*, char32_t>, ImFontGlyph> beyond_glyphs;

// Glyphs beyond the base ranges. A glyph asked for brings the 128 code
// points around it (a script's letters at once, each face giving only what
// it holds); the ideographs and Hangul of the wide face come one by one, as
// there are thousands. `known` marks every code point already built, asked
// for or held by no face, so that the texts of a frame are checked cheaply.
Coverage known = [] {
  Coverage k;
  for (const ImWchar* r = base_ranges; r[0] != 0; r += 2)
    for (unsigned c = r[0]; c <= r[1]; ++c) k.set(c);
  return k;
}();
std::set<ImWchar> asked_blocks;
std::set<char32_t> wide_wanted;
bool pending = false;
// The ranges of the last build: the base ranges and what was asked for.
std::vector<ImWchar> ranges;
std::size_t wide_built = 0;

// What terminals' cells ask for goes into the monospace fonts alone, the
// only ones cells are drawn with. Output may bring ideographs by the
// thousand (a log in Chinese, a binary file shown by mistake), each one
// asked for once it is drawn: the fonts keep the last
// `terminal_wide_glyphs_max` of them, so that they hold what the screens
// show, not all that they ever showed (with these the atlas stays within
// 1024 x 2048).
constexpr std::size_t terminal_wide_glyphs_max = 4096;
// `known` for the monospace fonts: what they were built with or asked for.
Coverage terminal_known = known;
std::set<ImWchar> terminal_blocks;
RecentGlyphs terminal_wide(terminal_wide_glyphs_max);
std::vector<ImWchar> terminal_ranges;

constexpr unsigned block_size = 128;

bool in_wide_block(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x11FF) ||  // Hangul jamo
         (cp >= 0x2E80 && cp <= 0x9FFF) ||  // CJK radicals, punctuation, kana, ideographs
         (cp >= 0xA960 && cp <= 0xA97F) || (cp >= 0xAC00 && cp <= 0xD7FF) ||  // Hangul
         (cp >= 0xF900 && cp <= 0xFAFF) ||                                    // compatibility ideographs
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF);    // forms, full width
}

void look_for_wide_face() {
  if (wide_looked) return;
  wide_looked = true;
  wide_face = first_readable(wide_candidates);
  if (!wide_face) return;
  FaceMap map = map_of(*wide_face);
  wide_held = map.basic;
  wide_held_beyond = std::move(map.beyond);
}

bool some_face_holds(char32_t cp) { return held.test(cp) || wide_held.test(cp) || system_held.test(cp); }

// The glyphs of a code point that some face holds, for the next build: its
// block's, or the wide face's one alone. The block's code points that no
// face holds stay unknown, to be looked up when a text has them.
void ask_for(char32_t cp) {
  if (in_wide_block(cp)) {
    wide_wanted.insert(cp);
  } else {
    const unsigned block = cp / block_size * block_size;
    asked_blocks.insert(static_cast<ImWchar>(block));
    for (unsigned c = block; c < block + block_size; ++c)
      if (some_face_holds(c)) known.set(c);
  }
  // Every font holds them, the monospace ones too.
  terminal_known |= known;
  pending = true;
}

// The same for the monospace fonts alone.
void ask_terminal_for(char32_t cp) {
  if (in_wide_block(cp)) {
    terminal_wide.add(cp, [](char32_t c) {
      if (!known.test(c)) terminal_known.reset(c);
    });
  } else {
    const unsigned block = cp / block_size * block_size;
    terminal_blocks.insert(static_cast<ImWchar>(block));
    for (unsigned c = block; c < block + block_size; ++c)
      if (some_face_holds(c)) terminal_known.set(c);
  }
  pending = true;
}

void want_beyond(char32_t cp) {
  beyond_wanted.add(cp, [](char32_t c) { beyond_known.reset(c); });
  pending = true;
}

// A code point that no face read holds, to be looked up; the oldest waiting
// is let go when too many wait.
void look_up_later(char32_t cp, bool terminal) {
  if (to_look_up.size() >= look_ups_waiting_max) {
    const LookUp oldest = to_look_up.front();
    to_look_up.pop_front();
    if (oldest.cp >= known.size())
      beyond_known.reset(oldest.cp);
    else
      (oldest.terminal ? terminal_known : known).reset(oldest.cp);
  }
  to_look_up.push_back({cp, terminal});
}

// The faces of the system for a few of the code points that none of the
// faces read holds, those asked for last first: a face named for one is
// read once, and the code points after it that it holds need no question.
void look_up_system_faces(std::size_t most) {
  for (std::size_t asked = 0; asked < most && !to_look_up.empty();) {
    const auto [cp, terminal] = to_look_up.back();
    to_look_up.pop_back();
    const bool beyond = cp >= known.size();
    auto held_now = [&] { return beyond ? system_held_beyond.contains(cp) : system_held.test(cp); };
    if (!held_now() && !asked_about.test(cp)) {
      asked_about.set(cp);
      ++asked;
      ++looked_up;
      const std::optional<SystemFace> named = system_face_holding(cp);
      const bool read_before =
          named && std::ranges::any_of(system_faces, [&](const FontFile& f) {
            return f.path == named->path && f.face == named->index;
          });
      if (named && !read_before) {
        if (auto bytes = read_file(named->path); bytes && !bytes->empty()) {
          FontFile face{named->path, std::move(*bytes), named->index};
          // What FreeType cannot open (or finds without the code point) is
          // never given to the atlas, whose build would fail with it.
          FaceMap map = map_of(face);
          if (beyond ? map.beyond.contains(cp) : map.basic.test(cp)) {
            system_held |= map.basic;
            system_held_beyond.insert(map.beyond.begin(), map.beyond.end());
            system_faces.push_back(std::move(face));
          }
        }
      }
    }
    if (!held_now()) continue;
    if (beyond)
      want_beyond(cp);
    else if (terminal)
      ask_terminal_for(cp);
    else
      ask_for(cp);
  }
}

// The base ranges and what was asked for, as the atlas takes ranges.
std::vector<ImWchar> ranges_of(const std::vector<const std::set<ImWchar>*>& blocks,
                               const std::vector<const std::set<char32_t>*>& singles) {
  std::vector<ImWchar> out;
  auto add = [&](unsigned from, unsigned to) {
    if (!out.empty() && out.back() + 1u >= from) {
      out.back() = static_cast<ImWchar>(std::max<unsigned>(out.back(), to));
    } else {
      out.push_back(static_cast<ImWchar>(from));
      out.push_back(static_cast<ImWchar>(to));
    }
  };
  std::vector<std::pair<unsigned, unsigned>> all;
  for (const ImWchar* r = base_ranges; r[0] != 0; r += 2) all.emplace_back(r[0], r[1]);
  for (const auto* set : blocks)
    for (auto b : *set) all.emplace_back(b, std::min<unsigned>(b + block_size - 1, 0xFFFF));
  for (const auto* set : singles)
    for (auto c : *set) all.emplace_back(c, c);
  std::sort(all.begin(), all.end());
  for (auto [from, to] : all) add(from, to);
  out.push_back(0);
  return out;
}

void build_ranges() {
  ranges = ranges_of({&asked_blocks}, {&wide_wanted});
  terminal_ranges = ranges_of({&asked_blocks, &terminal_blocks}, {&wide_wanted, &terminal_wide.held()});
  terminal_wide.built();
  beyond_wanted.built();
}

ImFont* add(ImFontAtlas& atlas, const std::optional<FontFile>& main, const std::optional<FontFile>& fallback,
            float size, bool terminal = false) {
  const ImWchar* glyphs = terminal ? terminal_ranges.data() : ranges.data();
  ImFont* font = nullptr;
  // Every face of the family in its order, each with the same ranges: a
  // glyph comes from the first face that has it.
  auto add_file = [&](const FontFile& file, bool merge) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.FontNo = file.face;
    config.MergeMode = merge;
    config.OversampleH = 1;
    auto* f = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(file.bytes.data()),
                                         static_cast<int>(file.bytes.size()), size, &config, glyphs);
    if (!merge) font = f;
  };
  if (main) {
    add_file(*main, false);
    if (fallback) add_file(*fallback, true);
  } else if (fallback) {
    add_file(*fallback, false);
  } else {
    ImFontConfig config;
    config.SizePixels = size;
    font = atlas.AddFontDefault(&config);
    return font;
  }
  if (symbols) add_file(*symbols, true);
  const bool asked = !asked_blocks.empty() || !wide_wanted.empty() ||
                     (terminal && (!terminal_blocks.empty() || !terminal_wide.held().empty()));
  if (wide_face && asked) add_file(*wide_face, true);
  for (const FontFile& face : system_faces) add_file(face, true);
  return font;
}

// A glyph beyond the basic plane as a picture of the atlas: its coverage,
// where it goes, and the glyph that will point at it.
struct BeyondPicture {
  ImFont* font;
  int rect;
  std::vector<std::uint8_t> alpha;
  int w, h, left, top;
  float advance;
  char32_t cp;
};

// Renders the wanted glyphs beyond the basic plane for `font` from the
// first of `faces` that holds each, at the font's size, as the toolkit's
// FreeType builder renders its glyphs (light hinting, no embedded
// bitmaps), and makes room for each in the atlas.
void add_beyond_pictures(ImFontAtlas& atlas, ImFont* font, float size, const std::vector<const FontFile*>& faces,
                         std::vector<BeyondPicture>& out) {
  if (beyond_wanted.held().empty() || !font) return;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  std::vector<FT_Face> opened;
  for (const FontFile* file : faces) {
    FT_Face face = nullptr;
    if (!file || FT_New_Memory_Face(library, file->bytes.data(), static_cast<FT_Long>(file->bytes.size()), file->face,
                                    &face) != 0)
      continue;
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = static_cast<FT_Long>(static_cast<std::uint32_t>(size) * 64);
    FT_Request_Size(face, &request);
    opened.push_back(face);
  }
  for (char32_t cp : beyond_wanted.held()) {
    for (FT_Face face : opened) {
      const FT_UInt index = FT_Get_Char_Index(face, cp);
      if (index == 0) continue;
      if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0 ||
          FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
        break;
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      BeyondPicture picture{.font = font,
                            .rect = -1,
                            .alpha = {},
                            .w = static_cast<int>(bitmap.width),
                            .h = static_cast<int>(bitmap.rows),
                            .left = face->glyph->bitmap_left,
                            .top = face->glyph->bitmap_top,
                            .advance = static_cast<float>((face->glyph->advance.x + 63) >> 6),
                            .cp = cp};
      if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.pitch < picture.w) picture.w = picture.h = 0;
      if (picture.w > 0 && picture.h > 0) {
        picture.alpha.resize(std::size_t(picture.w) * picture.h);
        for (int y = 0; y < picture.h; ++y)
          std::copy_n(bitmap.buffer + std::ptrdiff_t(y) * bitmap.pitch, picture.w,
                      &picture.alpha[std::size_t(y) * picture.w]);
        picture.rect = atlas.AddCustomRectRegular(picture.w, picture.h);
      }
      out.push_back(std::move(picture));
      break;
    }
  }
  for (FT_Face face : opened) FT_Done_Face(face);
  FT_Done_FreeType(library);
}

// After the atlas is built: the pictures into its pixels, and their glyphs,
// placed on the font's baseline as the builder places the others.
void finish_beyond_pictures(ImFontAtlas& atlas, const std::vector<BeyondPicture>& pictures) {
  unsigned char* pixels = atlas.TexPixelsAlpha8;
  for (const BeyondPicture& p : pictures) {
    ImFontGlyph glyph{};
    glyph.Codepoint = static_cast<unsigned int>(p.cp);
    glyph.AdvanceX = p.advance;
    if (p.rect >= 0 && pixels) {
      const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect);
      for (int y = 0; y < p.h; ++y)
        std::copy_n(&p.alpha[std::size_t(y) * p.w], p.w, pixels + std::size_t(rect->Y + y) * atlas.TexWidth + rect->X);
      ImVec2 uv0, uv1;
      atlas.CalcCustomRectUV(rect, &uv0, &uv1);
      glyph.Visible = 1;
      glyph.X0 = static_cast<float>(p.left);
      glyph.Y0 = std::round(p.font->Ascent) - static_cast<float>(p.top);
      glyph.X1 = glyph.X0 + static_cast<float>(p.w);
      glyph.Y1 = glyph.Y0 + static_cast<float>(p.h);
      glyph.U0 = uv0.x, glyph.V0 = uv0.y, glyph.U1 = uv1.x, glyph.V1 = uv1.y;
    }
    beyond_glyphs[{p.font, p.cp}] = glyph;
  }
}

}  // namespace

FontFiles find_ui_fonts(const std::vector<fs::path>& ui, const std::vector<fs::path>& mono,
                        const std::vector<fs::path>& semibold,
                        const std::vector<std::pair<fs::path, fs::path>>& mono_bold) {
  FontFiles files;
  files.ui = first_readable(ui);
  files.mono = first_readable(mono);
  files.semibold = first_readable(semibold);
  for (const auto& [regular, bold] : mono_bold) {
    if (regular.string().find('\0') != std::string::npos || !path_exists(regular)) continue;
    if (auto bytes = read_file(bold); bytes && !bytes->empty()) files.mono_bold = FontFile{bold, std::move(*bytes), 0};
    break;
  }
  return files;
}

FontFiles find_ui_fonts() {
  return find_ui_fonts(ui_candidates, mono_candidates, semibold_candidates, mono_bold_candidates);
}

const FontSet& build_ui_fonts(const FontFiles& files, float zoom) {
  if (!symbols) symbols = first_readable({symbol_fallback});
  held.reset();
  held_beyond.clear();
  for (const std::optional<FontFile>* file : {&files.ui, &files.mono, &files.semibold, &files.mono_bold,
                                               static_cast<const std::optional<FontFile>*>(&symbols)}) {
    if (!*file) continue;
    // Each face's map is read once: the zoom builds the same faces again.
    static std::map<fs::path, FaceMap> read;
    auto it = read.find((*file)->path);
    if (it == read.end()) it = read.emplace((*file)->path, map_of(**file)).first;
    held |= it->second.basic;
    held_beyond.insert(it->second.beyond.begin(), it->second.beyond.end());
  }
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  const float z = zoom > 0 ? zoom : 1.0f;
  const std::uint64_t build = current.build + 1;
  current = {};
  current.build = build;
  pending = false;
  build_ranges();
  wide_built = wide_face ? wide_wanted.size() : 0;
  // The first font added is the toolkit's default for everything unstyled.
  current.body = add(atlas, files.ui, std::nullopt, 14 * z);
  current.small = add(atlas, files.ui, std::nullopt, 12 * z);
  current.text13 = add(atlas, files.ui, std::nullopt, 13 * z);
  current.heading = add(atlas, files.semibold, files.ui, 17 * z);
  current.semibold14 = add(atlas, files.semibold, files.ui, 14 * z);
  current.semibold12 = add(atlas, files.semibold, files.ui, 12 * z);
  current.title = add(atlas, files.semibold, files.ui, 22 * z);
  current.tagline = add(atlas, files.semibold, files.ui, 23 * z);
  current.code = add(atlas, files.mono, std::nullopt, 26 * z);
  current.mono = add(atlas, files.mono, std::nullopt, 13 * z, true);
  current.mono_bold = add(atlas, files.mono_bold, files.mono, 13 * z, true);
  current.mono_small = add(atlas, files.mono, std::nullopt, 11.5f * z);
  // The terminal's fonts, in the order of their faces.
  beyond_glyphs.clear();
  std::vector<BeyondPicture> pictures;
  auto face = [](const std::optional<FontFile>& f) { return f ? &*f : nullptr; };
  const FontFile* wide = wide_face && !wide_held_beyond.empty() ? &*wide_face : nullptr;
  auto faces_of = [&](std::vector<const FontFile*> own) {
    own.insert(own.end(), {face(symbols), wide});
    for (const FontFile& f : system_faces) own.push_back(&f);
    return own;
  };
  add_beyond_pictures(atlas, current.mono, 13 * z, faces_of({face(files.mono)}), pictures);
  add_beyond_pictures(atlas, current.mono_bold, 13 * z, faces_of({face(files.mono_bold), face(files.mono)}), pictures);
  atlas.Build();
  finish_beyond_pictures(atlas, pictures);
  return current;
}

const ImFontGlyph* glyph_beyond_basic_plane(const ImFont* font, char32_t cp) {
  const auto it = beyond_glyphs.find({font, cp});
  return it == beyond_glyphs.end() ? nullptr : &it->second;
}

const FontSet& ui_fonts() { return current; }

bool want_glyph(char32_t cp) {
  // Before the first build nothing is known of the faces: the text asks
  // again when it is drawn.
  if (current.build == 0) return false;
  if (cp >= known.size()) {
    if (cp > 0x10FFFF || beyond_known.test(cp)) return false;
    beyond_known.set(cp);
    if (!held_beyond.contains(cp)) look_for_wide_face();
    if (!held_beyond.contains(cp) && !wide_held_beyond.contains(cp) && !system_held_beyond.contains(cp)) {
      if (!asked_about.test(cp)) look_up_later(cp, false);
      return false;
    }
    want_beyond(cp);
    return true;
  }
  if (known.test(cp)) return false;
  known.set(cp);
  if (in_wide_block(cp) || !held.test(cp)) look_for_wide_face();
  if (!some_face_holds(cp)) {
    if (!asked_about.test(cp)) look_up_later(cp, false);
    return false;
  }
  ask_for(cp);
  return true;
}

bool want_terminal_glyph(char32_t cp) {
  // Beyond the basic plane the monospace fonts alone take glyphs anyway.
  if (current.build == 0 || cp >= terminal_known.size()) return want_glyph(cp);
  if (terminal_known.test(cp)) return false;
  terminal_known.set(cp);
  if (in_wide_block(cp) || !held.test(cp)) look_for_wide_face();
  if (!some_face_holds(cp)) {
    if (!asked_about.test(cp)) look_up_later(cp, true);
    return false;
  }
  ask_terminal_for(cp);
  return true;
}

namespace {

template <class Want>
void want_each_of(std::string_view text, Want want) {
  for (std::size_t at = 0, n = 0; at < text.size(); at += n) {
    const char32_t cp = next_code_point(text, at, n);
    // A byte that is no UTF-8 is drawn as U+FFFD.
    if (cp >= 0x80) want(n == 1 ? 0xFFFD : cp);
  }
}

}  // namespace

void want_glyphs_of(std::string_view text) { want_each_of(text, want_glyph); }

void want_terminal_glyphs_of(std::string_view text) { want_each_of(text, want_terminal_glyph); }

bool wide_glyphs_pending() {
  look_up_system_faces(look_ups_per_frame);
  return pending || !to_look_up.empty();
}

bool wide_glyphs_to_build() { return pending; }

GlyphBuildPace::Step GlyphBuildPace::step(double now) const {
  if (!wide_glyphs_pending()) return {};
  // Only look-ups wait: round again at once for the next few.
  if (!wide_glyphs_to_build()) return {false, 0.0};
  if (due(now)) return {true, std::nullopt};
  return {false, wait_secs(now)};
}

std::size_t system_face_look_ups() { return looked_up; }

std::size_t wide_glyphs_built() { return wide_built; }

}  // namespace quorvel::desktop
