#include "desktop/ui/choice_fields.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/searchable_combo.hpp"

namespace quorvel::desktop {

FieldResult password_field(const char* id, std::string& text, std::string_view hint, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {points(10), points(7)});
  ImGui::SetNextItemWidth(width > 0 ? points(width) : ImGui::CalcItemWidth());
  const std::string hint_text(hint);
  FieldResult result;
  result.submitted = ImGui::InputTextWithHint(id, hint_text.c_str(), &text,
                                              ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
  result.changed = ImGui::IsItemEdited();
  record_item(hint, !disabled_now());
  ImGui::PopStyleVar();
  return result;
}

bool searchable_combo(const char* id, std::string_view hint, float width, std::string& selected,
                      std::span<const SearchEntry> entries) {
  std::vector<ComboEntry<std::string>> listed;
  listed.reserve(entries.size());
  for (const auto& e : entries) listed.push_back({e.key, e.text});
  return searchable_combo<std::string>(id, hint, width, listed, selected);
}

}  // namespace quorvel::desktop
