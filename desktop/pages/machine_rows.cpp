// Small pieces of the Machines page's lists: the machine's name that opens
// its details, its addresses in one line, values that copy themselves, the
// separators and padded dividers between rows, and the pieces of the rows
// that say who can do what (a person's group of devices, a row's title,
// a short list of names, the label block beside a row's cells).

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/ui/copyable_text.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view details_hint = "Click for its details: names, addresses and commands to copy.";

// The accent ring of a control that has the keyboard focus.
void focus_ring(ImVec2 min, ImVec2 max) {
  if (!ImGui::IsItemFocused()) return;
  ImGui::GetWindowDrawList()->AddRect({min.x - points(2), min.y - points(2)}, {max.x + points(2), max.y + points(2)},
                                      u32(colour::accent), points(9), 0, points(2));
}

// The name as a control of its own size; true when it was clicked.
bool name_control(const proto::Device& machine, ImFont* font, bool underline) {
  ImGui::PushFont(font);
  const ImVec2 size = ImGui::CalcTextSize(machine.name.c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##name", {std::max(size.x, 1.f), size.y});
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddText(at, u32(colour::text), machine.name.c_str());
  ImGui::PopFont();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  if (ImGui::IsItemHovered()) {
    if (underline) draw->AddLine({min.x, max.y}, {max.x, max.y}, u32(colour::muted), points(1));
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(fmt::format("{}\n{}", machine.name, details_hint).c_str());
    ImGui::EndTooltip();
  }
  focus_ring(min, max);
  record_item(machine.name, true);
  return clicked;
}

}  // namespace

void machine_name_link(DesktopApp& app, UiContext& ui, const proto::Device& machine) {
  if (name_control(machine, ui_fonts().body, true)) open_machine_details(app, ui, machine);
}

bool machine_row_name(const proto::Device& machine) { return name_control(machine, ui_fonts().semibold14, false); }

bool copyable_text(const char* id, std::string_view shown, const std::string& value, std::string_view what,
                   ImFont* font) {
  ImGui::PushID(id);
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  const bool copied = copyable_text(shown, value, what);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::PopID();
  return copied;
}

void machine_address_list(std::span<const ShownAddress> addresses) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(10), ImGui::GetStyle().ItemSpacing.y});
  bool first = true;
  for (const auto& a : addresses) {
    if (!first) ImGui::SameLine();
    first = false;
    if (a.is_public)
      copyable_text("public", fmt::format("public {}", a.address), a.address, "its address on the internet",
                    ui_fonts().small);
    else
      copyable_text("private", a.address, a.address, "its address in your private network", ui_fonts().mono);
  }
  ImGui::PopStyleVar();
}

bool machine_addresses_line(const DesktopApp& app, const proto::Device& machine) {
  std::vector<ShownAddress> shown;
  if (const auto v4 = shown_ipv4(app, machine.id)) shown.push_back({v4->address.to_string(), false});
  if (const auto public_ones = public_addresses(machine.addrs.direct); !public_ones.empty())
    shown.push_back({public_ones.front().to_string(), true});
  if (shown.empty()) return false;
  machine_address_list(shown);
  return true;
}

void row_separator(float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(at, {at.x + width, at.y + points(1)}, u32(colour::border));
}

bool entry_actions(std::string_view name, std::optional<std::string_view> badge_text) {
  const bool remove = icon_only_button(Icon::trash, fmt::format("Remove {}", name));
  ImGui::SameLine();
  copy_button("##copy-name", std::string(name), "the name");
  if (badge_text) {
    ImGui::SameLine();
    badge(*badge_text, colour::muted);
  }
  return remove;
}

void entry_title(std::string_view title, std::string_view note) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(2)});
  ImGui::BeginGroup();
  plain_label(title);
  if (!note.empty()) muted_label(note);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

}  // namespace quorvel::desktop
