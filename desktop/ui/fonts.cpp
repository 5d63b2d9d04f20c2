#include "desktop/ui/fonts.hpp"

#include <sys/stat.h>

#include <imgui.h>
#include <imgui_freetype.h>

#include "base/private_file.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

// Latin, general punctuation (… ’ “ ”), arrows, the minus sign and the
// geometric shapes (● ○) of the tray and the pages.
const ImWchar glyph_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF,
                                0x2212, 0x2212, 0x25A0, 0x25FF, 0};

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
  current = {};
  // The first font added is the toolkit's default for everything unstyled.
  current.body = add(atlas, files.ui, std::nullopt, 14 * z);
  current.small = add(atlas, files.ui, std::nullopt, 12 * z);
  current.text13 = add(atlas, files.ui, std::nullopt, 13 * z);
  current.heading = add(atlas, files.semibold, files.ui, 17 * z);
  current.semibold14 = add(atlas, files.semibold, files.ui, 14 * z);
  current.semibold12 = add(atlas, files.semibold, files.ui, 12 * z);
  current.title = add(atlas, files.semibold, files.ui, 22 * z);
  current.tagline = add(atlas, files.semibold, files.ui, 23 * z);
  current.code = add(atlas, files.ui, std::nullopt, 26 * z);
  current.mono = add(atlas, files.mono, std::nullopt, 13 * z);
  current.mono_bold = add(atlas, files.mono_bold, files.mono, 13 * z);
  atlas.Build();
  return current;
}

const FontSet& ui_fonts() { return current; }

}  // namespace quorvel::desktop
