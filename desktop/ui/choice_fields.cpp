#include "desktop/ui/choice_fields.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {

namespace {

float pts(float v) {
  const ImFont* body = ui_fonts().body;
  return body ? v * (body->FontSize / 14.f) : v;
}

bool disabled_now() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

}  // namespace

FieldResult password_field(const char* id, std::string& text, std::string_view hint, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {pts(10), pts(7)});
  ImGui::SetNextItemWidth(width > 0 ? pts(width) : ImGui::CalcItemWidth());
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
  std::string preview(hint);
  for (const auto& e : entries)
    if (e.key == selected) preview = e.text;
  ImGui::SetNextItemWidth(width > 0 ? pts(width) : -1);
  const bool open = ImGui::BeginCombo(id, preview.c_str());
  record_item(preview, !disabled_now());
  if (!open) return false;
  // One drop-down is open at a time: its search text starts empty each
  // time one opens.
  static std::string search;
  if (ImGui::IsWindowAppearing()) {
    search.clear();
    ImGui::SetKeyboardFocusHere();
  }
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##search", "search", &search);
  record_item("search", true);
  const std::string wanted = lower(trim(search));
  bool chosen = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!wanted.empty() && lower(entries[i].text).find(wanted) == std::string::npos) continue;
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::Selectable(entries[i].text.c_str(), entries[i].key == selected)) {
      chosen = entries[i].key != selected;
      selected = entries[i].key;
    }
    record_item(entries[i].text, true);
    ImGui::PopID();
  }
  ImGui::EndCombo();
  return chosen;
}

}  // namespace quorvel::desktop
