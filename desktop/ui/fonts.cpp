#include "desktop/ui/fonts.hpp"

#include <sys/stat.h>

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <set>

#include "base/private_file.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

// Latin, general punctuation (… ’ “ ”), arrows, the minus sign and the
// geometric shapes (● ○) of the tray and the pages.
const ImWchar glyph_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2212, 0x2212, 0x25A0, 0x25FF, 0};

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
// Symbols that a proportional face may lack (the tray's dots, arrows).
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

// The wide glyphs asked for, the ranges built from them (read by the atlas
// when it builds), and the fallback face, read on the first ask.
std::set<ImWchar> wide_wanted;
bool wide_pending = false;
std::vector<ImWchar> wide_ranges;
std::size_t wide_built = 0;
std::optional<FontFile> wide_face;
bool wide_looked = false;

bool in_wide_block(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x11FF) ||  // Hangul jamo
         (cp >= 0x2E80 && cp <= 0x9FFF) ||  // CJK radicals, punctuation, kana, ideographs
         (cp >= 0xA960 && cp <= 0xA97F) || (cp >= 0xAC00 && cp <= 0xD7FF) ||  // Hangul
         (cp >= 0xF900 && cp <= 0xFAFF) ||                                    // compatibility ideographs
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF);    // forms, full width
}

void add_wide(ImFontAtlas& atlas, float size) {
  if (!wide_face || wide_ranges.empty()) return;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = true;
  config.OversampleH = 1;
  atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(wide_face->bytes.data()),
                             static_cast<int>(wide_face->bytes.size()), size, &config, wide_ranges.data());
}

ImFont* add(ImFontAtlas& atlas, const std::optional<FontFile>& main, const std::optional<FontFile>& fallback,
            float size) {
  ImFont* font = nullptr;
  auto add_file = [&](const FontFile& file, bool merge) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.FontNo = file.face;
    config.MergeMode = merge;
    config.OversampleH = 1;
    auto* f = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(file.bytes.data()),
                                         static_cast<int>(file.bytes.size()), size, &config, glyph_ranges);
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
  }
  if (symbols && (main || fallback)) add_file(*symbols, true);
  if (font) add_wide(atlas, size);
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
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  const float z = zoom > 0 ? zoom : 1.0f;
  const std::uint64_t build = current.build + 1;
  current = {};
  current.build = build;
  wide_pending = false;
  wide_ranges.clear();
  for (auto cp : wide_wanted) {
    if (!wide_ranges.empty() && wide_ranges.back() + 1 == cp)
      wide_ranges.back() = cp;
    else
      wide_ranges.insert(wide_ranges.end(), {cp, cp});
  }
  if (!wide_ranges.empty()) wide_ranges.push_back(0);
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
  current.mono = add(atlas, files.mono, std::nullopt, 13 * z);
  current.mono_bold = add(atlas, files.mono_bold, files.mono, 13 * z);
  atlas.Build();
  return current;
}

const FontSet& ui_fonts() { return current; }

bool want_wide_glyph(char32_t cp) {
  if (cp > 0xFFFF || !in_wide_block(cp)) return false;
  const auto glyph = static_cast<ImWchar>(cp);
  if (wide_wanted.contains(glyph)) return false;
  if (!wide_looked) {
    wide_looked = true;
    wide_face = first_readable(wide_candidates);
  }
  if (!wide_face) return false;
  wide_wanted.insert(glyph);
  wide_pending = true;
  return true;
}

void want_glyphs_of(std::string_view text) {
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    // Everything below U+1100 is one or two bytes, or three led by 0xE0.
    if (static_cast<unsigned char>(*at) < 0xE1) {
      ++at;
      continue;
    }
    unsigned int cp = 0;
    const int n = ImTextCharFromUtf8(&cp, at, end);
    at += n > 0 ? n : 1;
    want_wide_glyph(static_cast<char32_t>(cp));
  }
}

bool wide_glyphs_pending() { return wide_pending; }

std::size_t wide_glyphs_built() { return wide_built; }

}  // namespace quorvel::desktop
