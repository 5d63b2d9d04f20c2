#include "desktop/people/this_device_table.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "crypto/endpoint_id.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

namespace {

// A two-column grid of one label and its value.
void grid_row(const char* id, std::string_view label, std::string_view value) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {points(14), points(4)});
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    muted_label(label);
    ImGui::TableNextColumn();
    plain_label(value);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

void this_device_table(AppState& state) {
  const auto& link = state.link;
  const auto copied = [&](std::string_view label) { success_toast(state, fmt::format("{} copied", label)); };
  if (!link.my_name) {
    grid_row("device", "Name", "Not in a network");
  } else if (copy_row("Name", *link.my_name, false)) {
    copied("Name");
  }
  if (link.me && link.me->user && copy_row("Belongs to", *link.me->user, false)) copied("Belongs to");
  if (state.endpoint && copy_row("Device ID", crypto::format_endpoint_id(state.endpoint->id()), true))
    copied("Device ID");
  if (link.me) grid_row("role", "Role", link.me->role == proto::Role::Admin ? "Admin" : "Member");
}

}  // namespace quorvel::desktop
