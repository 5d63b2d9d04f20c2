#include "desktop/ui/searchable_combo.hpp"

#include <imgui_internal.h>

#include <cfloat>
#include <string>
#include <unordered_map>

#include "base/code_points.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "mesh/scrub/text_chars.hpp"

namespace quorvel::desktop::combo_parts {

namespace {

constexpr std::size_t most_without_search = 10;

// What an open drop-down keeps between frames, by its search id: the
// search text, and whether its field was given the keyboard already.
struct Search {
  std::string text;
  bool focus_asked = false;
};
std::unordered_map<ImGuiID, Search>& searches() {
  static std::unordered_map<ImGuiID, Search> map;
  return map;
}

// Names of people and machines are not all ASCII: the search and the labels
// meet in Unicode lower case, so that "Ö" finds "ö". Labels may come from
// peers, so a stray byte is made a character first.
std::string unicode_lower(std::string_view text) {
  return mesh::scrub::lower_case(mesh::scrub::well_formed(text));
}

}  // namespace

bool begin(const char* id, std::string_view placeholder, const std::string* shown, const Look& look,
           ImGuiID& search_id) {
  search_id = ImGui::GetID((std::string(id) + "search").c_str());
  const float w = look.width > 0 ? points(look.width) : ImGui::GetContentRegionAvail().x;
  ImGui::SetNextItemWidth(w);
  ImGui::SetNextWindowSizeConstraints({w, 0}, {FLT_MAX, points(320)});
  const std::string preview = shown ? *shown : std::string(placeholder);
  // The caption of a value that no entry has is greyed; the popup's own
  // texts are drawn after the colour is restored.
  if (!shown) ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  if (look.roomy) ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {points(10), points(7)});
  const bool open = ImGui::BeginCombo(id, preview.c_str());
  if (look.roomy) ImGui::PopStyleVar();
  if (!shown) ImGui::PopStyleColor();
  record_item(look.caption.empty() ? preview : std::string(look.caption) + ": " + preview, !disabled_now());
  if (!open) searches().erase(search_id);
  return open;
}

std::string search(ImGuiID search_id, std::size_t entries) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(2)});
  auto& kept = searches()[search_id];
  if (entries > most_without_search) {
    ImGui::PushItemWidth(-1);
    text_field("##search", kept.text, "Search", !kept.focus_asked);
    ImGui::PopItemWidth();
    kept.focus_asked = true;
  }
  return unicode_lower(trim_space(mesh::scrub::well_formed(kept.text)));
}

bool passes(const std::string& query, std::string_view label) {
  return query.empty() || unicode_lower(label).find(query) != std::string::npos;
}

bool row(std::size_t index, std::string_view label, bool selected) {
  ImGui::PushID(static_cast<int>(index));
  const float height = std::max(points(28), ImGui::GetTextLineHeight());
  const bool chosen = ImGui::Selectable("##entry", selected, 0, {0, height});
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float pad = ImGui::GetStyle().FramePadding.x;
  paint_text_truncated(ImGui::GetWindowDrawList(), label, ImGui::GetFont(), colour::text, min.x + pad,
                       (min.y + max.y) / 2, max.x - min.x - 2 * pad);
  record_item(label, true);
  return chosen;
}

void end(bool any_row) {
  if (!any_row) muted_label("Nothing matches");
  ImGui::PopStyleVar();
}

}  // namespace quorvel::desktop::combo_parts
