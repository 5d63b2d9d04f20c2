// "Who can do what" under the Machines page's list: what the network's
// access rules and rules for ports add up to, one row per person or per
// machine as the person chooses, the groups that allow most first. The
// rules are page data like the offers; the rows are worked out again only
// when the network's data, the rules, the grouping or the rows asked for
// change, 25 more at a time.

#include <fmt/format.h>
#include <imgui.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/people/access_jobs.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::size_t rows_at_once = 25;

void keep_rules_fresh(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  if (!state.link.in_network() || !state.link.network_id) {
    page.access_rules = {};
    page.port_rules = {};
    page.effective.reset();
    return;
  }
  const proto::Bytes32 network = *state.link.network_id;
  const auto client = [&state](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
    return page_rules_client(state, std::move(endpoint), control);
  };
  if (refresh_page_data(page.access_rules, state, ui, [&](auto endpoint, auto control) {
        return load_access_rules_job(client(std::move(endpoint), control), network);
      }))
    ++page.rules_changes;
  if (refresh_page_data(page.port_rules, state, ui, [&](auto endpoint, auto control) {
        return load_port_rules_job(client(std::move(endpoint), control), network);
      }))
    ++page.rules_changes;
}

const MachinesPage::EffectiveRows& effective_rows(DesktopApp& app) {
  auto& page = app.machines;
  const auto& state = app.state;
  const bool by_machine = page.effective_by != 0;
  auto& cached = page.effective;
  if (!cached || cached->link_changes != state.link.changes || cached->rules_changes != page.rules_changes ||
      cached->by != page.effective_by || cached->most != page.effective_rows) {
    static const std::vector<proto::PortRule> no_port_rules;
    const EffectiveInputs in{page.access_rules.value->rules,
                             page.port_rules.value ? *page.port_rules.value : no_port_rules, state.link.members,
                             page.access_rules.value->people};
    MachinesPage::EffectiveRows rows;
    rows.link_changes = state.link.changes;
    rows.rules_changes = page.rules_changes;
    rows.by = page.effective_by;
    rows.most = page.effective_rows;
    rows.total = effective_row_count(in, by_machine);
    rows.rows = by_machine ? rows_by_machine(in, page.effective_rows) : rows_by_person(in, page.effective_rows);
    cached = std::move(rows);
  }
  return *cached;
}

void group_lines(const std::vector<GroupLine>& groups) {
  for (const auto& g : groups) {
    muted_label(g.words);
    short_name_list(g.names);
  }
}

}  // namespace

void who_can_do_what(DesktopApp& app, UiContext& ui) {
  keep_rules_fresh(app, ui);
  auto& page = app.machines;
  if (!page.access_rules.value) return;
  vspace(18);
  const float width = ImGui::GetContentRegionAvail().x;
  const float start_y = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 2});
  heading_label("Who can do what");
  muted_label("What the rules add up to. Point at a name to see which rules it is.");
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float combo_width = 130 * (ui_fonts().body ? ui_fonts().body->FontSize / 14.f : 1.f);
  ImGui::SameLine();
  ImGui::SetCursorPos({ImGui::GetCursorStartPos().x + width - combo_width, start_y});
  static constexpr ComboChoice choices[] = {{0, "By person"}, {1, "By machine"}};
  if (page.effective_by > 1) page.effective_by = 1;
  ComboLook look;
  look.width = combo_width;
  if (choice_combo("effective-by", choices, page.effective_by, look)) page.effective_rows = rows_at_once;
  vspace(8);
  const auto& shown = effective_rows(app);
  list_card(width, [&] {
    if (shown.rows.empty()) {
      muted_label(page.effective_by != 0 ? "There are no machines yet." : "There is nobody in the network yet.");
      return;
    }
    divided_rows(shown.rows.size(), [&](std::size_t i) {
      const EffectiveRow& row = shown.rows[i];
      effective_row(
          [&](float) {
            plain_label(row.title);
            if (!ImGui::IsItemHovered()) return;
            ImGui::BeginTooltip();
            ImGui::PushFont(ui_fonts().semibold14);
            ImGui::TextUnformatted(row.title.c_str());
            ImGui::PopFont();
            if (row.rules.empty()) muted_label("No rule names it.");
            for (const auto& line : row.rules) muted_label(line);
            ImGui::EndTooltip();
          },
                    [&] {
                      if (page.effective_by != 0) {
                        group_lines(row.groups);
                        return;
                      }
                      const bool open = page.effective_open.contains(row.title);
                      if (device_group_header(row.title, row.devices, row.online, open)) {
                        if (open)
                          page.effective_open.erase(row.title);
                        else
                          page.effective_open.insert(row.title);
                      }
                      if (!open) {
                        group_lines(row.groups);
                        return;
                      }
                      for (const auto& [device, groups] : row.per_device) {
                        ImGui::PushFont(ui_fonts().semibold14);
                        plain_label(device);
                        ImGui::PopFont();
                        group_lines(groups);
                      }
                    });
    });
  });
  if (shown.total > shown.rows.size()) {
    vspace(6);
    if (plain_button(std::nullopt, fmt::format("Show {} more", std::min(rows_at_once, shown.total - shown.rows.size()))))
      page.effective_rows += rows_at_once;
  }
}

}  // namespace quorvel::desktop
