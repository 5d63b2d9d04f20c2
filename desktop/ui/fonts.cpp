#include "desktop/ui/fonts.hpp"

#include <sys/stat.h>

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <utility>


#include "base/code_points.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "desktop/ui/face_reader.hpp"
#include "desktop/ui/glyph_pictures.hpp"
#include "desktop/ui/recent_glyphs.hpp"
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

// What a glyph let go (RecentGlyphs) was known as, forgotten: a text or a
// cell that shows it asks for it again.
void picture_dropped(char32_t c);
void terminal_wide_dropped(char32_t c);
void terminal_block_dropped(char32_t block);
void every_font_wide_dropped(char32_t c);

// Code points beyond the basic plane (mathematical letters, emoji, cards),
// and those that only a face of pictures holds (✅, ✨): the toolkit's
// glyphs are of the basic plane alone, and its builder renders outlines
// alone, so the terminal's two fonts get each one asked for as a picture of
// its own in the atlas, rendered from the face as the toolkit renders the
// others, or scaled from the face's colour picture. A colour picture takes
// some three times the room of another (two cells, and the height of the
// whole line): the fonts keep fewer of them beyond what the terminals'
// cells show at once (terminal_cells_shown), so that a flood of emoji
// leaves the atlas within its bound.
constexpr std::size_t picture_glyphs_max = 1024, colour_glyphs_max = 256;
AllCodePoints beyond_known;
RecentGlyphs pictures_wanted(picture_glyphs_max, picture_dropped), colours_wanted(colour_glyphs_max, picture_dropped);

// Glyphs beyond the base ranges. A glyph asked for brings the 128 code
// points around it (a script's letters at once, each face giving only what
// it holds); the ideographs and Hangul of the wide face come one by one, as
// there are thousands, and the fonts keep the last `every_font_wide_max`
// of those asked for them all. `known` marks every code point already
// built, asked for or held by no face, so that the texts of a frame are
// checked cheaply.
Coverage known = [] {
  Coverage k;
  for (const ImWchar* r = base_ranges; r[0] != 0; r += 2)
    for (unsigned c = r[0]; c <= r[1]; ++c) k.set(c);
  return k;
}();
std::set<ImWchar> asked_blocks;
constexpr std::size_t every_font_wide_max = 2048;
RecentGlyphs every_font_wide(every_font_wide_max, every_font_wide_dropped);
bool pending = false;
std::size_t wide_built = 0;

// The pages' fonts, in the order of FontSet. A text that one font alone
// draws (a document's paragraphs, in the face and size of their style)
// asks for its ideographs and Hangul in that font alone: each font keeps
// the last `font_wide_max` of them. A long document in Chinese would
// otherwise bring each of its ideographs into all twelve fonts.
constexpr std::size_t page_font_count = 10, font_wide_max = 4096;
std::array<ImFont*, page_font_count> page_fonts{};
// `known` for each of them alone, and its own ideographs.
std::array<Coverage, page_font_count> font_known{};
template <std::size_t... I>
std::array<RecentGlyphs, page_font_count> fonts_wide_of(std::index_sequence<I...>) {
  return {RecentGlyphs(font_wide_max, [](char32_t c) { font_known[I].reset(c); })...};
}
std::array<RecentGlyphs, page_font_count> font_wide = fonts_wide_of(std::make_index_sequence<page_font_count>{});
// The ranges of the last build of each: the base ranges and what was
// asked for.
std::array<std::vector<ImWchar>, page_font_count> font_ranges;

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
RecentGlyphs terminal_blocks(terminal_blocks_max, terminal_block_dropped);  // by their first code point
RecentGlyphs terminal_wide(terminal_wide_glyphs_max, terminal_wide_dropped);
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

void picture_dropped(char32_t c) {
  if (c >= known.size())
    beyond_known.reset(c);
  else
    terminal_known.reset(c);
}

void terminal_wide_dropped(char32_t c) {
  if (!known.test(c)) terminal_known.reset(c);
}

void every_font_wide_dropped(char32_t c) {
  known.reset(c);
  if (!terminal_wide.held().contains(c)) terminal_known.reset(c);
}

// A glyph that a terminal's cell shows again, held by the fonts: it stays
// over those that no screen shows.
void seen_in_terminal(char32_t cp) {
  if (in_wide_block(cp)) {
    if (!terminal_wide.seen(cp)) every_font_wide.seen(cp);
  } else if (cp >= known.size() || has_picture(cp)) {
    if (!colours_wanted.seen(cp)) pictures_wanted.seen(cp);
  }
}

bool some_face_holds(char32_t cp) { return held.test(cp) || wide_held.test(cp) || system_held.test(cp); }

// The glyphs of a code point that some face holds, for the next build: its
// block's, or the wide face's one alone. The block's code points that no
// face holds stay unknown, to be looked up when a text has them.
void ask_for(char32_t cp) {
  if (in_wide_block(cp)) {
    every_font_wide.add(cp);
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
    terminal_wide.add(cp);
  } else {
    const unsigned block = cp / block_size * block_size;
    terminal_blocks.add(block);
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
  (outlines_hold(cp) ? pictures_wanted : colours_wanted).add(cp);
  pending = true;
}

// What a code point asked for and not held is known as: in the pages'
// fonts, one of them or the terminal's.
Coverage& known_of(const LookUp& l) {
  if (l.font >= 0) return font_known[static_cast<std::size_t>(l.font)];
  return l.terminal ? terminal_known : known;
}

// A code point that no face read holds, to be looked up; the oldest waiting
// is let go when too many wait.
void look_up_later(const LookUp& l) {
  if (to_look_up.size() >= look_ups_waiting_max) {
    const LookUp oldest = to_look_up.front();
    to_look_up.pop_front();
    if (oldest.cp >= known.size())
      beyond_known.reset(oldest.cp);
    else
      known_of(oldest).reset(oldest.cp);
  }
  to_look_up.push_back(l);
}

bool held_by_a_face(char32_t cp) {
  return outlines_hold(cp) || (cp >= known.size() ? picture_held_beyond.contains(cp) : picture_held.test(cp));
}

// A code point asked for, once the wide face is read (or not needed): its
// glyph for the next build where a face read holds it, a look-up otherwise.
bool settle(LookUp l) {
  if (!held_by_a_face(l.cp)) {
    if (!asked_about.test(l.cp)) look_up_later(l);
    return false;
  }
  if (l.cp >= known.size() || !outlines_hold(l.cp)) {
    // The pages draw no pictures: their glyph stays the replacement one.
    if (!l.terminal && l.cp < known.size()) return false;
    want_picture(l.cp);
  } else if (l.terminal) {
    ask_terminal_for(l.cp);
  } else if (l.font >= 0 && in_wide_block(l.cp)) {
    font_wide[static_cast<std::size_t>(l.font)].add(l.cp);
    pending = true;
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
  for (std::size_t i = 0; i < page_font_count; ++i) {
    font_ranges[i] = ranges_of({&asked_blocks}, {&every_font_wide.held(), &font_wide[i].held()});
    font_wide[i].built();
  }
  const std::set<ImWchar> blocks(terminal_blocks.held().begin(), terminal_blocks.held().end());
  terminal_ranges = ranges_of({&asked_blocks, &blocks}, {&every_font_wide.held(), &terminal_wide.held()});
  every_font_wide.built();
  terminal_blocks.built();
  terminal_wide.built();
  pictures_wanted.built();
  colours_wanted.built();
}

// The font of `size` from its family's faces, with the glyphs of `ranges`;
// `beyond_latin`: some of them may come from the wide face.
ImFont* add(ImFontAtlas& atlas, const std::optional<FontFile>& main, const std::optional<FontFile>& fallback,
            float size, const std::vector<ImWchar>& ranges, bool beyond_latin) {
  const ImWchar* glyphs = ranges.data();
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
  if (wide_face && beyond_latin) add_file(*wide_face, true);
  for (const FontFile& face : system_faces) add_file(face, true);
  return font;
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
  for (RecentGlyphs* glyphs : {&every_font_wide, &terminal_wide, &terminal_blocks, &pictures_wanted, &colours_wanted})
    glyphs->zoomed(z);
  for (RecentGlyphs& own : font_wide) own.zoomed(z);
  build_ranges();
  wide_built = 0;
  if (wide_face) {
    wide_built = every_font_wide.held().size();
    for (const RecentGlyphs& own : font_wide) wide_built += own.held().size();
  }
  const bool blocks_asked = !asked_blocks.empty() || !every_font_wide.held().empty();
  // The pages' fonts, in their places among them; the first one added is
  // the toolkit's default for everything unstyled.
  std::size_t place = 0;
  auto page = [&](const std::optional<FontFile>& main, const std::optional<FontFile>& fallback, float size) {
    const std::size_t i = place++;
    page_fonts[i] = add(atlas, main, fallback, size, font_ranges[i], blocks_asked || !font_wide[i].held().empty());
    return page_fonts[i];
  };
  current.body = page(files.ui, std::nullopt, 14 * z);
  current.small = page(files.ui, std::nullopt, 12 * z);
  current.text13 = page(files.ui, std::nullopt, 13 * z);
  current.heading = page(files.semibold, files.ui, 17 * z);
  current.semibold14 = page(files.semibold, files.ui, 14 * z);
  current.semibold12 = page(files.semibold, files.ui, 12 * z);
  current.title = page(files.semibold, files.ui, 22 * z);
  current.tagline = page(files.semibold, files.ui, 23 * z);
  current.code = page(files.mono, std::nullopt, 26 * z);
  const bool terminal_asked = blocks_asked || !terminal_blocks.held().empty() || !terminal_wide.held().empty();
  current.mono = add(atlas, files.mono, std::nullopt, 13 * z, terminal_ranges, terminal_asked);
  current.mono_bold = add(atlas, files.mono_bold, files.mono, 13 * z, terminal_ranges, terminal_asked);
  current.mono_small = page(files.mono, std::nullopt, 11.5f * z);
  // The terminal's fonts, in the order of their faces.
  PictureBuild pictures;
  std::vector<char32_t> wanted(pictures_wanted.held().begin(), pictures_wanted.held().end());
  wanted.insert(wanted.end(), colours_wanted.held().begin(), colours_wanted.held().end());
  auto face = [](const std::optional<FontFile>& f) { return f ? &*f : nullptr; };
  const FontFile* wide = wide_face && !wide_held_beyond.empty() ? &*wide_face : nullptr;
  auto faces_of = [&](std::vector<const FontFile*> own) {
    own.insert(own.end(), {face(symbols), wide});
    for (const FontFile& f : system_faces) own.push_back(&f);
    for (const FontFile& f : picture_faces) own.push_back(&f);
    return own;
  };
  pictures.add(atlas, current.mono, 13 * z, faces_of({face(files.mono)}), wanted);
  pictures.add(atlas, current.mono_bold, 13 * z, faces_of({face(files.mono_bold), face(files.mono)}), wanted);
  atlas.Build();
  pictures.finish(atlas);
  return current;
}

const FontSet& ui_fonts() { return current; }

bool want_glyph(char32_t cp) {
  // Before the first build nothing is known of the faces: the text asks
  // again when it is drawn.
  if (current.build == 0) return false;
  if (cp >= known.size()) {
    if (cp > 0x10FFFF) return false;
    if (beyond_known.test(cp)) {
      if (!colours_wanted.seen(cp)) pictures_wanted.seen(cp);
      return false;
    }
    beyond_known.set(cp);
    return settle_or_wait({cp, false}, !held_beyond.contains(cp));
  }
  if (known.test(cp)) {
    if (in_wide_block(cp)) every_font_wide.seen(cp);
    return false;
  }
  known.set(cp);
  return settle_or_wait({cp, false}, in_wide_block(cp) || !held.test(cp));
}

bool want_terminal_glyph(char32_t cp) {
  // Beyond the basic plane the monospace fonts alone take glyphs anyway.
  if (current.build == 0 || cp >= terminal_known.size()) return want_glyph(cp);
  if (terminal_known.test(cp)) {
    seen_in_terminal(cp);
    return false;
  }
  terminal_known.set(cp);
  return settle_or_wait({cp, true}, in_wide_block(cp) || !held.test(cp));
}

void terminal_cells_shown(std::size_t cells) {
  // Pictures of one cell (𝔸) and of two (emoji), ideographs of two.
  pictures_wanted.room(cells);
  colours_wanted.room(cells / 2);
  terminal_wide.room(cells / 2);
}

namespace {

// An ideograph or Hangul syllable (the code point `cp`) for the page's
// font at `place` alone.
bool want_glyph_in(std::size_t place, char32_t cp) {
  if (current.build == 0) return false;
  if (known.test(cp)) {
    every_font_wide.seen(cp);
    return false;
  }
  if (font_known[place].test(cp)) {
    font_wide[place].seen(cp);
    return false;
  }
  font_known[place].set(cp);
  return settle_or_wait({cp, false, static_cast<int>(place)}, true);
}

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

void want_glyphs_of(std::string_view text, const ImFont* font) {
  // The monospace font that the pages draw code with is the terminal's.
  if (font && (font == current.mono || font == current.mono_bold)) {
    want_each_of(text, [](char32_t cp) {
      if (cp > 0xFFFF) want_terminal_glyph(0xFFFD);
      return want_terminal_glyph(cp);
    });
    return;
  }
  const auto at = std::find(page_fonts.begin(), page_fonts.end(), font);
  if (!font || at == page_fonts.end()) return want_glyphs_of(text);
  const auto place = static_cast<std::size_t>(at - page_fonts.begin());
  want_each_of(text, [&](char32_t cp) {
    if (cp <= 0xFFFF && in_wide_block(cp)) return want_glyph_in(place, cp);
    if (cp > 0xFFFF) want_glyph(0xFFFD);
    return want_glyph(cp);
  });
}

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
