/*
 * Thin wrappers that fit two shared inputs to the forms. The password field runs through
 * input_text with its characters hidden and is then recorded, and the combo copies its entries
 * into the template's type and lets that write the chosen key.
 */
#include "desktop/ui/choice_fields.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/searchable_combo.hpp"

namespace quorvel::desktop {

FieldResult password_field(const char* id, std::string& text, std::string_view hint, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {points(10), points(7)});
  ImGui::SetNextItemWidth(width > 0 ? points(width) : ImGui::CalcItemWidth());
  // ImGui reads the hint as a zero-terminated string, which a string_view need not be.
  const std::string hint_text(hint);
  FieldResult result;
  const auto field = input_text(
      id, text, {.hint = hint_text.c_str(), .flags = ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue});
  // Submitted means Enter was pressed; changed means the text was edited in this frame.
  result.submitted = field.returned;
  result.changed = field.edited;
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
