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
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "desktop/ui/face_reader.hpp"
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

FontSet current;
std::optional<FontFile> symbols;

// What the faces of the last build hold, together.
Coverage held;
std::set<char32_t> held_beyond;
// The wide face (Chinese, Japanese, Korean), read when first needed, and
// what it holds. Until it is read, the code points that it may hold wait.
std::optional<FontFile> wide_face;
Coverage wide_held;
std::set<char32_t> wide_held_beyond;
enum class Wide { unread, reading, read } wide_state = Wide::unread;
// Installed faces that fontconfig named for code points none of the faces
// above holds, in the order they were named, and what they hold together.
std::vector<FontFile> system_faces;
Coverage system_held;
std::set<char32_t> system_held_beyond;
// Those of them whose glyphs are pictures (emoji in colour), which the
// toolkit's builder cannot take: the terminal's fonts draw their glyphs as
// pictures of their own, scaled to the font's size.
std::vector<FontFile> picture_faces;
Coverage picture_held;
std::set<char32_t> picture_held_beyond;
// Every code point of Unicode, one bit each.
using AllCodePoints = std::bitset<0x110000>;
// Code points that no face read so far holds, handed to the face reader
// between frames, a few at a time, those drawn last first: a face named for
// one is read whole and mapped. Output may bring them by the thousand
// (random bytes, a walk through Unicode): the oldest beyond
// `look_ups_waiting_max` are let go unasked, to be asked for again when a
// cell shows them. Each code point is asked about once, whatever the answer.
using LookUp = FaceReader::Question;
constexpr std::size_t look_ups_at_once = 8;
constexpr std::size_t look_ups_waiting_max = 256;
std::deque<LookUp> to_look_up;
std::vector<LookUp> waiting_for_wide;
AllCodePoints asked_about;
std::size_t looked_up = 0;
// Those handed over and not yet answered.
std::size_t looking_up = 0;

FaceReader& face_reader() {
  static FaceReader reader;
  return reader;
}

// Glyphs of a kind that output may bring by the thousand: a font keeps at
// most `max` of them, those its screens asked for last. Once full it starts
// again from those asked for since the last build, or from the one asked
// for now when those alone fill it, and `dropped` hears of each it lets go,
// to be asked for again when a cell shows it. Were they all kept, every
// ideograph a flood of output showed would grow the atlas to 4096 x 16384
// pixels, which memory holds twice (as coverage and as colours). At a zoom
// the glyphs take its square in room, and a screen shows as many times
// fewer cells: the fonts keep as many times fewer of them, those asked for
// last, and the atlas keeps its bound.
class RecentGlyphs {
 public:
  explicit RecentGlyphs(std::size_t max) : most_(max), max_(max) {}
  template <class Dropped>
  void add(char32_t cp, Dropped dropped) {
    if (!held_.contains(cp) && held_.size() >= max_) {
      std::set<char32_t> keep = fresh_.size() < max_ ? fresh_ : std::set<char32_t>{};
      for (char32_t c : held_)
        if (!keep.contains(c)) drop(c, dropped);
      fresh_ = keep;
      held_ = std::move(keep);
    }
    held_.insert(cp);
    fresh_.insert(cp);
    asked_[cp] = ++clock_;
  }
  template <class Dropped>
  void zoomed(float zoom, Dropped dropped) {
    const float area = std::max(1.0f, zoom * zoom);
    max_ = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(most_) / area));
    if (held_.size() <= max_) return;
    std::vector<std::pair<std::uint64_t, char32_t>> by_age;
    for (char32_t c : held_) by_age.emplace_back(asked_[c], c);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; i + max_ < by_age.size(); ++i) {
      held_.erase(by_age[i].second);
      fresh_.erase(by_age[i].second);
      drop(by_age[i].second, dropped);
    }
  }
  void built() { fresh_.clear(); }
  const std::set<char32_t>& held() const { return held_; }

 private:
  template <class Dropped>
  void drop(char32_t c, Dropped& dropped) {
    asked_.erase(c);
    dropped(c);
  }
  std::size_t most_, max_;
  std::set<char32_t> held_, fresh_;
  std::map<char32_t, std::uint64_t> asked_;
  std::uint64_t clock_ = 0;
};

// Code points beyond the basic plane (mathematical letters, emoji, cards),
// and those that only a face of pictures holds (✅, ✨): the toolkit's
// glyphs are of the basic plane alone, and its builder renders outlines
// alone, so the terminal's two fonts get each one asked for as a picture of
// its own in the atlas, rendered from the face as the toolkit renders the
// others, or scaled from the face's colour picture. A colour picture takes
// some three times the room of another (two cells, and the height of the
// whole line): the fonts keep fewer of them, so that a flood of emoji
// leaves the atlas within its bound.
constexpr std::size_t picture_glyphs_max = 1024, colour_glyphs_max = 256;
AllCodePoints beyond_known;
RecentGlyphs pictures_wanted(picture_glyphs_max), colours_wanted(colour_glyphs_max);
std::map<std::pair<const ImFont*, char32_t>, ImFontGlyph> picture_glyphs;
// The code points of the basic plane that have pictures, checked first.
Coverage pictured;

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
// 1024 x 2048), and of the blocks of other scripts (a walk through Unicode
// brings them all) the last `terminal_blocks_max`.
constexpr std::size_t terminal_wide_glyphs_max = 4096, terminal_blocks_max = 64;
// `known` for the monospace fonts: what they were built with or asked for.
Coverage terminal_known = known;
RecentGlyphs terminal_blocks(terminal_blocks_max);  // by their first code point
RecentGlyphs terminal_wide(terminal_wide_glyphs_max);
std::vector<ImWchar> terminal_ranges;

constexpr unsigned block_size = 128;

void terminal_block_dropped(char32_t block) {
  for (char32_t c = block; c < block + block_size; ++c)
    if (!known.test(c)) terminal_known.reset(c);
}

bool in_wide_block(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x11FF) ||  // Hangul jamo
         (cp >= 0x2E80 && cp <= 0x9FFF) ||  // CJK radicals, punctuation, kana, ideographs
         (cp >= 0xA960 && cp <= 0xA97F) || (cp >= 0xAC00 && cp <= 0xD7FF) ||  // Hangul
         (cp >= 0xF900 && cp <= 0xFAFF) ||                                    // compatibility ideographs
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF);    // forms, full width
}

// What a glyph let go (RecentGlyphs) was known as, forgotten: a cell that
// shows it asks for it again.
void picture_dropped(char32_t c) {
  if (c >= known.size())
    beyond_known.reset(c);
  else
    terminal_known.reset(c);
}

void terminal_wide_dropped(char32_t c) {
  if (!known.test(c)) terminal_known.reset(c);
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
    terminal_wide.add(cp, terminal_wide_dropped);
  } else {
    const unsigned block = cp / block_size * block_size;
    terminal_blocks.add(block, terminal_block_dropped);
    for (unsigned c = block; c < block + block_size; ++c)
      if (some_face_holds(c)) terminal_known.set(c);
  }
  pending = true;
}

bool outlines_hold(char32_t cp) {
  if (cp >= known.size())
    return held_beyond.contains(cp) || wide_held_beyond.contains(cp) || system_held_beyond.contains(cp);
  return some_face_holds(cp);
}

void want_picture(char32_t cp) {
  (outlines_hold(cp) ? pictures_wanted : colours_wanted).add(cp, picture_dropped);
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

bool held_by_a_face(char32_t cp) {
  return outlines_hold(cp) || (cp >= known.size() ? picture_held_beyond.contains(cp) : picture_held.test(cp));
}

// A code point asked for, once the wide face is read (or not needed): its
// glyph for the next build where a face read holds it, a look-up otherwise.
bool settle(LookUp l) {
  if (!held_by_a_face(l.cp)) {
    if (!asked_about.test(l.cp)) look_up_later(l.cp, l.terminal);
    return false;
  }
  if (l.cp >= known.size() || !outlines_hold(l.cp)) {
    // The pages draw no pictures: their glyph stays the replacement one.
    if (!l.terminal && l.cp < known.size()) return false;
    want_picture(l.cp);
  } else if (l.terminal) {
    ask_terminal_for(l.cp);
  } else {
    ask_for(l.cp);
  }
  return true;
}

// The same, or after the wide face where it may hold the code point and is
// not read yet.
bool settle_or_wait(LookUp l, bool wide_may_hold) {
  if (!wide_may_hold || wide_state == Wide::read) return settle(l);
  waiting_for_wide.push_back(l);
  if (wide_state == Wide::unread) {
    wide_state = Wide::reading;
    face_reader().read_wide(wide_candidates);
  }
  return false;
}

// What the face reader answered, and (with `ask`) the next few code points
// for it, those asked for last first, once it answered the last.
void take_answers(bool ask = true) {
  // The reader's thread starts with the first question.
  if (looking_up == 0 && wide_state != Wide::reading && to_look_up.empty()) return;
  FaceReader::Answers answers = face_reader().take();
  if (answers.wide) {
    wide_state = Wide::read;
    if (*answers.wide) {
      wide_face = std::move((*answers.wide)->file);
      wide_held = (*answers.wide)->map.basic;
      wide_held_beyond = std::move((*answers.wide)->map.beyond);
    }
    for (const LookUp& l : std::exchange(waiting_for_wide, {})) settle(l);
  }
  for (FaceReader::Answer& a : answers.found) {
    --looking_up;
    if (a.searched) ++looked_up;
    if (a.face) {
      log_for("quorvel::fonts")
          .debug("took in {} for U+{:04X}", a.face->file.path.string(), static_cast<unsigned>(a.question.cp));
      const bool pictures = a.face->map.pictures;
      (pictures ? picture_held : system_held) |= a.face->map.basic;
      (pictures ? picture_held_beyond : system_held_beyond).insert(a.face->map.beyond.begin(), a.face->map.beyond.end());
      (pictures ? picture_faces : system_faces).push_back(std::move(a.face->file));
    }
    // Asked about once, whatever the answer.
    if (held_by_a_face(a.question.cp)) settle(a.question);
  }
  if (looking_up > 0 || !ask) return;
  std::vector<LookUp> questions;
  while (questions.size() < look_ups_at_once && !to_look_up.empty()) {
    const LookUp l = to_look_up.back();
    to_look_up.pop_back();
    // A face read since it was asked for may hold it.
    if (held_by_a_face(l.cp)) {
      settle(l);
    } else if (!asked_about.test(l.cp)) {
      asked_about.set(l.cp);
      questions.push_back(l);
    }
  }
  looking_up = questions.size();
  face_reader().look_up(std::move(questions));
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
  const std::set<ImWchar> blocks(terminal_blocks.held().begin(), terminal_blocks.held().end());
  terminal_ranges = ranges_of({&asked_blocks, &blocks}, {&wide_wanted, &terminal_wide.held()});
  terminal_blocks.built();
  terminal_wide.built();
  pictures_wanted.built();
  colours_wanted.built();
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
                     (terminal && (!terminal_blocks.held().empty() || !terminal_wide.held().empty()));
  if (wide_face && asked) add_file(*wide_face, true);
  for (const FontFile& face : system_faces) add_file(face, true);
  return font;
}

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

// Renders the wanted pictures for `font` from the first of `faces` that
// holds each, at the font's size: a face of outlines as the toolkit's
// FreeType builder renders its glyphs (light hinting, no embedded
// bitmaps), a face of pictures from its colour layers or from the strike
// nearest above the size, scaled so that the face's line is the font's.
// Makes room for each in the atlas.
void add_pictures(ImFontAtlas& atlas, ImFont* font, float size, const std::vector<const FontFile*>& faces,
                  std::vector<Picture>& out, PicturesMade& made) {
  if ((pictures_wanted.held().empty() && colours_wanted.held().empty()) || !font) return;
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
  std::vector<char32_t> wanted(pictures_wanted.held().begin(), pictures_wanted.held().end());
  wanted.insert(wanted.end(), colours_wanted.held().begin(), colours_wanted.held().end());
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
      const FT_Int32 load = FT_HAS_COLOR(face) ? FT_LOAD_COLOR : FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT;
      if (FT_Load_Glyph(face, index, FT_IS_SCALABLE(face) ? load : FT_LOAD_COLOR) != 0 ||
          FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
        break;
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      Picture picture{.font = font,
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
        picture.rect = atlas.AddCustomRectRegular(picture.w, picture.h);
      }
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
void finish_pictures(ImFontAtlas& atlas, const std::vector<Picture>& pictures) {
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
  terminal_wide.zoomed(z, terminal_wide_dropped);
  terminal_blocks.zoomed(z, terminal_block_dropped);
  pictures_wanted.zoomed(z, picture_dropped);
  colours_wanted.zoomed(z, picture_dropped);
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
  picture_glyphs.clear();
  pictured.reset();
  std::vector<Picture> pictures;
  PicturesMade made;
  auto face = [](const std::optional<FontFile>& f) { return f ? &*f : nullptr; };
  const FontFile* wide = wide_face && !wide_held_beyond.empty() ? &*wide_face : nullptr;
  auto faces_of = [&](std::vector<const FontFile*> own) {
    own.insert(own.end(), {face(symbols), wide});
    for (const FontFile& f : system_faces) own.push_back(&f);
    for (const FontFile& f : picture_faces) own.push_back(&f);
    return own;
  };
  add_pictures(atlas, current.mono, 13 * z, faces_of({face(files.mono)}), pictures, made);
  add_pictures(atlas, current.mono_bold, 13 * z, faces_of({face(files.mono_bold), face(files.mono)}), pictures, made);
  atlas.Build();
  finish_pictures(atlas, pictures);
  return current;
}

const ImFontGlyph* picture_glyph(const ImFont* font, char32_t cp) {
  if (cp < pictured.size() && !pictured.test(cp)) return nullptr;
  const auto it = picture_glyphs.find({font, cp});
  return it == picture_glyphs.end() ? nullptr : &it->second;
}

const FontSet& ui_fonts() { return current; }

bool want_glyph(char32_t cp) {
  // Before the first build nothing is known of the faces: the text asks
  // again when it is drawn.
  if (current.build == 0) return false;
  if (cp >= known.size()) {
    if (cp > 0x10FFFF || beyond_known.test(cp)) return false;
    beyond_known.set(cp);
    return settle_or_wait({cp, false}, !held_beyond.contains(cp));
  }
  if (known.test(cp)) return false;
  known.set(cp);
  return settle_or_wait({cp, false}, in_wide_block(cp) || !held.test(cp));
}

bool want_terminal_glyph(char32_t cp) {
  // Beyond the basic plane the monospace fonts alone take glyphs anyway.
  if (current.build == 0 || cp >= terminal_known.size()) return want_glyph(cp);
  if (terminal_known.test(cp)) return false;
  terminal_known.set(cp);
  return settle_or_wait({cp, true}, in_wide_block(cp) || !held.test(cp));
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

void want_glyphs_of(std::string_view text) {
  // The pages' toolkit keeps characters in 16 bits and draws each one beyond
  // U+FFFF as U+FFFD: that glyph is what such a text needs of the pages' fonts.
  want_each_of(text, [](char32_t cp) {
    if (cp > 0xFFFF) want_glyph(0xFFFD);
    return want_glyph(cp);
  });
}

void want_terminal_glyphs_of(std::string_view text) { want_each_of(text, want_terminal_glyph); }

bool wide_glyphs_pending() {
  take_answers();
  return pending || !to_look_up.empty() || looking_up > 0 || wide_state == Wide::reading;
}

void wake_for_faces_read(std::function<void()> wake) { face_reader().set_waker(std::move(wake)); }

void wait_for_faces_read() {
  if (looking_up > 0 || wide_state == Wide::reading) face_reader().wait_until_idle();
  // The next questions go with the window's next step.
  take_answers(false);
}

bool wide_glyphs_to_build() { return pending; }

GlyphBuildPace::Step GlyphBuildPace::step(double now) const {
  // Only faces being read wait: the reader wakes the window when it answers.
  if (!wide_glyphs_pending() || !wide_glyphs_to_build()) return {};
  if (due(now)) return {true, std::nullopt};
  return {false, wait_secs(now)};
}

std::size_t system_face_look_ups() { return looked_up; }

std::size_t wide_glyphs_built() { return wide_built; }

}  // namespace quorvel::desktop
