// The widget kit's rows and pickers, drawn frame by frame without a screen
// with the app's fonts: what each takes of the layout, where it paints its
// parts, and what a click on it does.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tests/drawn_fill.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/ui/action_row.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/rows.hpp"
#include "desktop/ui/searchable_combo.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "desktop/ui/window_memory.hpp"
#include "desktop/window/headless.hpp"

namespace quorvel::desktop {
namespace {

// One window as large as the screen in which `body` draws each frame.
class Drawn final : public WindowApp {
 public:
  explicit Drawn(std::function<void()> body) : body(std::move(body)) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override { testing::in_screen_window(ui, body); }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float zoom) override { build_ui_fonts(find_ui_fonts(), zoom); }
  std::function<void()> body;
};

struct Kit {
  Kit() { build_ui_fonts(find_ui_fonts(), 1); }
  HeadlessUi ui;
  // The items of the last frame with exactly that label.
  std::vector<DrawnItem> items(const std::string& label) const {
    std::vector<DrawnItem> out;
    for (const auto& item : drawn_items())
      if (item.label == label) out.push_back(item);
    return out;
  }
  std::optional<DrawnItem> item(const std::string& label) const {
    auto all = items(label);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
};

TEST(Kit, AvatarsShowInitialsInAColourOfTheirKey) {
  const std::vector<std::pair<std::string, std::string>> initials{
      {"ann.lee@example.com", "AL"},
      {"Ann", "A"},
      {"", "?"},
      {"@example.com", "?"},
      {"bob_de-la cruz", "BC"},
      {"..--__", "?"},
      // Letters past ASCII are upper-cased too, whatever their script.
      {"émile zola", "ÉZ"},
      {"ørjan ångström", "ØÅ"},
      {"жанна", "Ж"},
      {"ωmega.λ", "ΩΛ"},
      {"李 wei", "李W"},
      {"\xff\xfe bob", "\xff" "B"},
  };
  for (const auto& [label, want] : initials) EXPECT_EQ(avatar_initials(label), want) << label;
  EXPECT_EQ(avatar_colour("ann@example.com"), avatar_colour("ann@example.com"));
  EXPECT_EQ(avatar_colour(""), (Rgba{138, 180, 248})) << "an empty key gives the second colour";
  // 7 × 31 + 'a' = 314, entry 314 mod 6 = 2.
  EXPECT_EQ(avatar_colour("a"), (Rgba{197, 163, 245}));
}

// A field runs across the area unless its caller gave it a width, for the
// field alone or for the area.
TEST(Kit, ATextFieldTakesTheWholeWidthUnlessItsCallerGaveOne) {
  Kit k;
  std::string a, b, c;
  float available = 0;
  Drawn page([&] {
    available = ImGui::GetContentRegionAvail().x;
    text_field("##a", a, "no width");
    ImGui::PushItemWidth(200);
    text_field("##b", b, "area width");
    ImGui::PopItemWidth();
    ImGui::SetNextItemWidth(150);
    text_field("##c", c, "field width");
  });
  k.ui.frame(page);
  const std::vector<std::pair<std::string, float>> widths{
      {"no width", available}, {"area width", 200.f}, {"field width", 150.f}};
  for (const auto& [hint, want] : widths) {
    const auto field = k.item(hint);
    ASSERT_TRUE(field) << hint;
    EXPECT_FLOAT_EQ(field->max.x - field->min.x, want) << hint;
  }
}

// A header's actions: the first ends where the row ends, the others follow
// to its left, and an action that is not there leaves no gap.
TEST(Kit, ActionsRunFromRightToLeft) {
  Kit k;
  float start = 0;
  bool with_middle = true;
  Drawn page([&] {
    start = ImGui::GetCursorScreenPos().x;
    const std::function<void()> actions[] = {
        [] { icon_button(std::nullopt, "First", plain_colours); },
        with_middle ? std::function<void()>([] { icon_button(std::nullopt, "Second", plain_colours); })
                    : std::function<void()>{},
        [] { icon_button(std::nullopt, "Third action", plain_colours); }};
    ImGui::BeginGroup();
    right_to_left(actions);
    ImGui::EndGroup();
  });
  for (const bool middle : {true, false}) {
    with_middle = middle;
    // The widths of one frame place the actions of the next.
    k.ui.frame(page);
    k.ui.frame(page);
    const auto first = k.item("First"), second = k.item("Second"), third = k.item("Third action");
    ASSERT_TRUE(first && third);
    ASSERT_EQ(second.has_value(), middle);
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float left_of_first = middle ? second->max.x : third->max.x;
    EXPECT_FLOAT_EQ(first->min.x - left_of_first, gap) << "middle " << middle;
    if (middle) EXPECT_FLOAT_EQ(second->min.x - third->max.x, gap);
    EXPECT_FLOAT_EQ(third->min.x, start) << "the row starts where the area does";
    EXPECT_FLOAT_EQ(first->min.y, third->min.y) << "one line";
  }
}

// A page header's actions sit at its right while they leave the title 360
// points, else under it. The width they took is the window memory's entry
// of the region's id + "page-header-actions", which lays out the next
// frame; a new window begins without it.
TEST(Kit, APageHeaderLaysItsActionsOutByTheWidthItRemembers) {
  ImGuiID region = 0, key = 0;
  {
    Kit k;
    float left = 0, available = 0;
    Drawn page([&] {
      region = ImGui::GetCurrentWindow()->IDStack.back();
      key = ImGui::GetID("page-header-actions");
      left = ImGui::GetCursorScreenPos().x;
      available = ImGui::GetContentRegionAvail().x;
      page_header("Machines", "The computers of your network",
                  [] { icon_button(std::nullopt, "Add a machine", plain_colours); });
    });
    k.ui.frame(page);
    k.ui.frame(page);
    auto button = k.item("Add a machine");
    auto subtitle = k.item("The computers of your network");
    ASSERT_TRUE(button && subtitle);
    EXPECT_EQ(page_header_actions_width(region), std::optional<float>(button->max.x - button->min.x));
    EXPECT_EQ(ui_memory_value<float>(key), page_header_actions_width(region));
    EXPECT_FLOAT_EQ(button->max.x, left + available) << "at the right";
    EXPECT_LT(button->min.y, subtitle->min.y) << "beside the title";
    // A width that would leave the title less than 360 points: under it,
    // for as long as the entry says so.
    set_ui_memory_value<float>(key, available - 300);
    k.ui.frame(page);
    button = k.item("Add a machine");
    subtitle = k.item("The computers of your network");
    ASSERT_TRUE(button && subtitle);
    EXPECT_GT(button->min.y, subtitle->max.y) << "under the title";
    EXPECT_FLOAT_EQ(button->min.x, left);
    EXPECT_EQ(page_header_actions_width(region), std::optional<float>(button->max.x - button->min.x))
        << "measured anew";
    k.ui.frame(page);
    button = k.item("Add a machine");
    ASSERT_TRUE(button);
    EXPECT_FLOAT_EQ(button->max.x, left + available) << "back at the right";
  }
  Kit k;
  EXPECT_FALSE(page_header_actions_width(region)) << "a new window began with the last one's widths";
  EXPECT_FALSE(ui_memory_value<float>(key));
}

TEST(Kit, AShortcutRowPaintsItsKeysAsCapsFromTheRight) {
  Kit k;
  Drawn page([] { shortcut_row("Ctrl Shift T / F5", "Open a terminal"); });
  k.ui.frame(page);
  const std::vector<std::string> right_to_left{"F5", "or", "T", "Shift", "Ctrl"};
  float pen = 1e9f;
  for (const auto& key : right_to_left) {
    const auto item = k.item(key);
    ASSERT_TRUE(item) << key;
    EXPECT_LT(item->max.x, pen) << key << " is not left of the key after it";
    pen = item->min.x;
  }
  const auto action = k.item("Open a terminal");
  ASSERT_TRUE(action);
  EXPECT_LT(action->max.x, pen) << "the action overlaps the keys";
  const auto t = k.item("T");
  EXPECT_EQ(t->max.x - t->min.x, 22.f) << "a cap is at least 22 points wide";
}

TEST(Kit, APrimaryButtonKeepsItsWidthAtTheMaximumAndCutsItsText) {
  Kit k;
  const std::string text = "Add a machine that is far too long to be shown whole here";
  Drawn page([&] { primary_button(Icon::add, text, 100); });
  k.ui.frame(page);
  const auto button = k.item(text);
  ASSERT_TRUE(button);
  EXPECT_FLOAT_EQ(button->max.x - button->min.x, 166.f);
  bool cut = false;
  for (const auto& item : drawn_items())
    cut = cut || (item.label.ends_with("\u2026") && item.label.size() < text.size());
  EXPECT_TRUE(cut) << "the text is not cut with an ellipsis";
}

TEST(Kit, ChipsAreWiderThanTheirTextByTheirInsets) {
  Kit k;
  float text_width = 0;
  Drawn page([&] {
    ImGui::PushFont(ui_fonts().text13);
    text_width = ImGui::CalcTextSize("nas").x;
    ImGui::PopFont();
    tab_chip("nas", ChipKind::plain);
    ImGui::PushID(1);
    tab_chip("nas", ChipKind::online);
    ImGui::PopID();
    ImGui::PushID(2);
    tab_chip("nas", ChipKind::plain, AvatarLook{"Ann", "ann@example.com"});
    ImGui::PopID();
  });
  k.ui.frame(page);
  const auto chips = k.items("nas");
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_FLOAT_EQ(chips[0].max.x - chips[0].min.x, text_width + 20);
  EXPECT_FLOAT_EQ(chips[1].max.x - chips[1].min.x, text_width + 34);
  EXPECT_FLOAT_EQ(chips[2].max.x - chips[2].min.x, text_width + 34);
  EXPECT_FLOAT_EQ(chips[0].max.y - chips[0].min.y, 24.f);
}

// A line of the list grouped by person or by machine: the label block is a
// third of the row at most 240 points wide, the cells start at its edge, and
// the label sits on the block's line however tall the cells are.
TEST(Kit, AnEffectiveRowsLabelIsAtMost240WideAndCentredOnItsLine) {
  Kit k;
  for (const auto& [width, want] : std::vector<std::pair<float, float>>{{600, 192}, {750, 240}, {1000, 240}}) {
    float given = 0;
    ImVec2 top, label_min, label_max, cells_min;
    Drawn page([&] {
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
      ImGui::BeginChild("row", {width, 400});
      top = ImGui::GetCursorScreenPos();
      effective_row(
          [&](float w) {
            given = w;
            ImGui::Dummy({w, 20});
            label_min = ImGui::GetItemRectMin();
            label_max = ImGui::GetItemRectMax();
          },
          [&] {
            ImGui::Dummy({50, 100});
            cells_min = ImGui::GetItemRectMin();
          });
      ImGui::EndChild();
      ImGui::PopStyleVar();
    });
    k.ui.frame(page);
    k.ui.frame(page);
    EXPECT_FLOAT_EQ(given, want) << width;
    EXPECT_FLOAT_EQ(label_max.x - label_min.x, want) << width;
    EXPECT_FLOAT_EQ((label_min.y + label_max.y) / 2 - top.y, 18.f) << width;
    EXPECT_FLOAT_EQ(cells_min.x - top.x, want) << width;
    EXPECT_FLOAT_EQ(cells_min.y, top.y) << width;
  }
}

TEST(Kit, RowsOfPeopleAndMachines) {
  Kit k;
  proto::Device nas;
  nas.name = "nas";
  nas.online = true;
  proto::Device db = nas;
  db.name = "db";
  db.tags = {"prod", "sql"};
  Drawn page([&] {
    machine_row(nas);
    machine_row(db);
    person_row({"Ann Lee", "", true, AvatarLook{"Ann Lee", "ann@example.com"}});
    person_row({"Bob", "laptop", true, std::nullopt});
  });
  k.ui.frame(page);
  // A machine without tags: its title in the middle of the row.
  const auto row = k.items("nas");
  ASSERT_EQ(row.size(), 2u) << "the painted title and the row";
  EXPECT_FLOAT_EQ((row[0].min.y + row[0].max.y) / 2, (row[1].min.y + row[1].max.y) / 2);
  EXPECT_TRUE(k.item("prod, sql")) << "the tags as the subtitle";
  EXPECT_TRUE(k.item("You")) << "the person using this computer without detail";
  EXPECT_TRUE(k.item("You \u00B7 laptop"));
  EXPECT_TRUE(k.item("AL")) << "the avatar's initials";
}

TEST(Kit, AChoiceCardRowIs460PointsWide) {
  Kit k;
  std::uint8_t value = 1;
  const ChoiceOption three[] = {
      {"One", "a", Icon::servers, 1}, {"Two", "b", Icon::people, 2}, {"Three", "c", Icon::shield, 3}};
  std::size_t shown = 3;
  Drawn page([&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 8});
    choice_card_row(std::span(three, shown), value);
    ImGui::PopStyleVar();
  });
  k.ui.frame(page);
  for (const auto* title : {"One", "Two", "Three"}) {
    const auto card = k.item(title);
    ASSERT_TRUE(card) << title;
    EXPECT_FLOAT_EQ(card->max.x - card->min.x, 148.f) << title;
  }
  const auto two = *k.item("Two");
  k.ui.click(page, (two.min.x + two.max.x) / 2, (two.min.y + two.max.y) / 2);
  EXPECT_EQ(value, 2);
  shown = 1;
  k.ui.frame(page);
  EXPECT_FLOAT_EQ(k.item("One")->max.x - k.item("One")->min.x, 460.f);
  shown = 0;
  k.ui.frame(page);
  EXPECT_FALSE(k.item("One"));
}

// A divided list pads each row by 16 points left and right and 12 top and
// bottom, and draws a 1-point band in the divider colour between two rows
// only: as many bands as rows less one, none for an empty list.
TEST(Kit, ADividedListPadsItsRowsAndDividesOnlyBetweenThem) {
  Kit k;
  for (const std::size_t count : {0u, 1u, 3u}) {
    SCOPED_TRACE(count);
    ImVec2 start, end;
    float width = 0;
    std::vector<ImVec2> rows;
    std::vector<std::pair<ImVec2, ImVec2>> bands;
    Drawn page([&] {
      rows.clear();
      bands.clear();
      start = ImGui::GetCursorScreenPos();
      width = ImGui::GetContentRegionAvail().x;
      ImDrawList* draw = ImGui::GetWindowDrawList();
      const int before = draw->VtxBuffer.Size;
      divided_rows(count, [&](std::size_t i) {
        EXPECT_EQ(rows.size(), i);
        rows.push_back(ImGui::GetCursorScreenPos());
        ImGui::Dummy({50, 20});
      });
      // The bands are the only quads of the divider colour the list draws.
      for (int v = before; v + 3 < draw->VtxBuffer.Size; ++v)
        if (draw->VtxBuffer[v].col == u32(colour::border)) {
          bands.emplace_back(draw->VtxBuffer[v].pos, draw->VtxBuffer[v + 2].pos);
          v += 3;
        }
      end = ImGui::GetCursorScreenPos();
    });
    k.ui.frame(page);
    ASSERT_EQ(rows.size(), count);
    ASSERT_EQ(bands.size(), count == 0 ? 0 : count - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_FLOAT_EQ(rows[i].x - start.x, 16.f) << i;
      EXPECT_FLOAT_EQ(rows[i].y - start.y, 12.f + static_cast<float>(i) * (20 + 24 + 1)) << i;
    }
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const auto [min, max] = bands[i];
      EXPECT_FLOAT_EQ(min.x, start.x) << i;
      EXPECT_FLOAT_EQ(max.x - min.x, width) << i;
      EXPECT_FLOAT_EQ(max.y - min.y, 1.f) << i;
      EXPECT_FLOAT_EQ(min.y, rows[i].y + 20 + 12) << "right under the padded row " << i;
    }
    EXPECT_FLOAT_EQ(end.y - start.y, count == 0 ? 0.f : static_cast<float>(count) * 44 + static_cast<float>(count - 1));
  }
}

TEST(Kit, ACopyRowCopiesItsValueAndNamesItsLabelInTheTip) {
  for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
           {"Device ID", "device ID"}, {"Name", "name"}, {"IPv4", "IPv4"}, {"Quorvel version", "Quorvel version"}})
    EXPECT_EQ(copy_row_name(label), name) << label;
  Kit k;
  int copied = 0;
  Drawn page([&] { copied += copy_row("Device ID", "ab12", true) ? 1 : 0; });
  k.ui.frame(page);
  const auto button = k.item("Copy device ID");
  ASSERT_TRUE(button);
  const auto value = k.item("ab12");
  ASSERT_TRUE(value);
  EXPECT_LT(value->max.x, button->min.x);
  k.ui.click(page, (button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
  EXPECT_EQ(k.ui.clipboard, "ab12");
  EXPECT_EQ(copied, 1);
}

// A copy button's spoken label is its tooltip: "Copied" for 1.8 s after a
// copy, then "Copy {}" again (or "Copy" when it does not say what).
TEST(Kit, ACopyButtonSaysCopiedUntilItsMarkEnds) {
  for (const std::string what : {"the address", ""}) {
    SCOPED_TRACE(what);
    const std::string label = what.empty() ? "Copy" : "Copy " + what;
    Kit k;
    Drawn page([&] {
      ImGui::SetCursorScreenPos({200, 100});
      copy_button("##copy", "100.64.3.7", what);
    });
    k.ui.frame(page);
    const auto button = k.item(label);
    ASSERT_TRUE(button);
    EXPECT_FALSE(k.item("Copied"));
    k.ui.click(page, (button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
    EXPECT_EQ(k.ui.clipboard, "100.64.3.7");
    const auto copied = k.item("Copied");
    ASSERT_TRUE(copied);
    EXPECT_TRUE(copied->clickable);
    EXPECT_FLOAT_EQ(copied->min.x, button->min.x);
    EXPECT_FALSE(k.item(label));
    k.ui.move_mouse(1000, 700);
    for (int i = 0; i < 110; ++i) k.ui.frame(page);
    EXPECT_FALSE(k.item("Copied"));
    EXPECT_TRUE(k.item(label));
  }
}

// A dialog's "Cancel" beside its main button, of either kind, is the quiet
// button of the dialogs' row: as tall as the main one and on its line, so
// that their texts share a baseline.
TEST(Kit, ADialogsCancelIsAsTallAsItsMainButtonAndOnItsLine) {
  for (const bool danger : {false, true}) {
    SCOPED_TRACE(danger ? "danger" : "accent");
    Kit k;
    bool submit = false, cancel = false;
    Drawn page([&] {
      ImGui::SetCursorScreenPos({100, 80});
      settings_action_row("Make the key", danger, false, submit, cancel);
    });
    k.ui.frame(page);
    const auto main = testing::clickable_item("Make the key"), quiet = testing::clickable_item("Cancel");
    ASSERT_TRUE(main && quiet);
    EXPECT_FLOAT_EQ(quiet->min.y, main->min.y);
    EXPECT_FLOAT_EQ(quiet->max.y, main->max.y);
    EXPECT_FLOAT_EQ(quiet->max.y - quiet->min.y, 32.f);
    EXPECT_TRUE(testing::painted_within(*quiet, plain_colours.fill)) << "the quiet fill";
    EXPECT_TRUE(testing::painted_within(*quiet, plain_colours.text)) << "the quiet text";
    k.ui.click(page, (quiet->min.x + quiet->max.x) / 2, (quiet->min.y + quiet->max.y) / 2);
    EXPECT_TRUE(cancel);
    EXPECT_FALSE(submit);
  }
}

TEST(Kit, TheAppsLogFilesAreTheLogAndTheOneItsRotationKeeps) {
  const auto files = app_log_files("/home/ann/.local/share/Quorvel/desktop/logs/app.log");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (std::pair<std::string, std::filesystem::path>{
                          "app", "/home/ann/.local/share/Quorvel/desktop/logs/app.log"}));
  EXPECT_EQ(files[1], (std::pair<std::string, std::filesystem::path>{
                          "app (older)", "/home/ann/.local/share/Quorvel/desktop/logs/app.old.log"}));
}

// A card's header sets 130 points aside for its action at the top right;
// a row of a settings list leaves room at its right for its badge, a copy
// of its title and its removal, and says which entry the removal is of.
TEST(Kit, ACardHeaderAndATitledRowKeepTheirActionsAtTheRight) {
  Kit k;
  const std::string description(400, 'w');
  std::optional<std::string_view> action = "Add list";
  bool header_clicked = false;
  TitledRow row;
  std::optional<std::string_view> badge_text = "In use";
  Drawn page([&] {
    ImGui::SetCursorScreenPos({100, 50});
    ImGui::PushItemWidth(600);
    ImGui::BeginGroup();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float right = window->ContentRegionRect.Max.x, work = window->WorkRect.Max.x;
    window->ContentRegionRect.Max.x = window->WorkRect.Max.x = 700;
    header_clicked = card_header_row("Blocked names", description, action) || header_clicked;
    const auto r = titled_section("relay.example.com", "Relay of this network", badge_text, colour::success, true);
    row.removed = row.removed || r.removed;
    window->ContentRegionRect.Max.x = right;
    window->WorkRect.Max.x = work;
    ImGui::EndGroup();
    ImGui::PopItemWidth();
  });
  for (const bool with_action : {true, false}) {
    action = with_action ? std::optional<std::string_view>("Add list") : std::nullopt;
    k.ui.frame(page);
    k.ui.frame(page);
    const auto text = k.item(description);
    ASSERT_TRUE(text);
    EXPECT_LE(text->max.x, with_action ? 570.5f : 700.5f) << "with an action: " << with_action;
    EXPECT_GT(text->max.x, with_action ? 540.f : 660.f) << "the text wraps at the block's edge";
  }
  action = "Add list";
  k.ui.frame(page);
  const auto button = k.item("Add list");
  ASSERT_TRUE(button);
  EXPECT_FLOAT_EQ(button->max.x, 700.f);
  k.ui.click(page, (button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
  EXPECT_TRUE(header_clicked);

  for (const bool badged : {true, false}) {
    badge_text = badged ? std::optional<std::string_view>("In use") : std::nullopt;
    k.ui.frame(page);
    const auto remove = k.item("Remove relay.example.com");
    const auto copy = k.item("Copy relay.example.com");
    ASSERT_TRUE(remove && copy);
    EXPECT_FLOAT_EQ(remove->max.x, 700.f);
    EXPECT_LT(copy->max.x, remove->min.x);
    EXPECT_FLOAT_EQ((copy->min.y + copy->max.y) / 2, (remove->min.y + remove->max.y) / 2);
    if (badged) {
      const auto pill = k.item("In use");
      ASSERT_TRUE(pill);
      EXPECT_LT(pill->max.x, copy->min.x);
    }
    EXPECT_EQ(k.item("In use").has_value(), badged);
    const auto kind = k.item("Relay of this network");
    ASSERT_TRUE(kind);
    EXPECT_LT(kind->max.x, copy->min.x);
  }
  const auto copy = *k.item("Copy relay.example.com");
  k.ui.click(page, (copy.min.x + copy.max.x) / 2, (copy.min.y + copy.max.y) / 2);
  EXPECT_EQ(k.ui.clipboard, "relay.example.com");
  EXPECT_FALSE(row.removed);
  const auto remove = *k.item("Remove relay.example.com");
  k.ui.click(page, (remove.min.x + remove.max.x) / 2, (remove.min.y + remove.max.y) / 2);
  EXPECT_TRUE(row.removed);
}

// The Network page's tabs: labels 22 points apart, the current one
// underlined 6 points below it in the accent colour, the one under the
// pointer in the border colour, and a click on the current tab no change.
TEST(Kit, NetworkTabsUnderlineTheCurrentTabAndTheOneUnderThePointer) {
  Kit k;
  const std::array<std::string_view, 6> titles{"This computer", "Map", "Joining", "Relays", "Names", "Who decides"};
  std::size_t current = 1;
  bool changed = false;
  Drawn page([&] { changed = network_tabs(titles, current) || changed; });
  k.ui.frame(page);
  const auto first = k.item("This computer"), map = k.item("Map"), joining = k.item("Joining");
  ASSERT_TRUE(first && map && joining);
  EXPECT_FLOAT_EQ(map->min.x - first->max.x, 22);
  EXPECT_FLOAT_EQ(joining->min.x - map->max.x, 22);
  const auto line = k.item("current tab Map");
  ASSERT_TRUE(line);
  EXPECT_FLOAT_EQ(line->min.y - map->max.y, 6);
  EXPECT_FLOAT_EQ(line->min.x, map->min.x);
  EXPECT_FLOAT_EQ(line->max.x, map->max.x);

  k.ui.move_mouse((joining->min.x + joining->max.x) / 2, (joining->min.y + joining->max.y) / 2);
  k.ui.frame(page);
  k.ui.frame(page);
  EXPECT_TRUE(k.item("pointed tab Joining"));
  EXPECT_TRUE(k.item("current tab Map"));
  for (const char* other : {"This computer", "Map", "Relays", "Names", "Who decides"})
    EXPECT_FALSE(k.item(std::string("pointed tab ") + other)) << other;

  struct Click {
    std::string tab;
    std::size_t current;
    bool changed;
  };
  const Click clicks[] = {{"Map", 1, false}, {"Who decides", 5, true}};
  for (const auto& c : clicks) {
    current = 1;
    changed = false;
    k.ui.frame(page);
    ASSERT_TRUE(k.ui.click_on(page, c.tab)) << c.tab;
    EXPECT_EQ(current, c.current) << c.tab;
    EXPECT_EQ(changed, c.changed) << c.tab;
  }
}

TEST(Kit, APagesSpinnerIsAsTallAsAButton) {
  Kit k;
  float button = 0;
  Drawn page([&] {
    button = ImGui::GetFrameHeight();
    page_spinner();
    record_item("spinner", false);
  });
  k.ui.frame(page);
  const auto spun = k.item("spinner");
  ASSERT_TRUE(spun);
  EXPECT_FLOAT_EQ(spun->max.y - spun->min.y, button);
  EXPECT_GT(button, 16.f) << "taller than the spinner's own default";
}

// The picker of every form: what it lists, what its search keeps, and what
// a choice does.
struct Picker {
  explicit Picker(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) entries.push_back({i, "Machine " + std::to_string(i)});
  }
  explicit Picker(const std::vector<std::string>& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) entries.push_back({i, labels[i]});
  }
  Kit k;
  std::vector<ComboEntry<std::size_t>> entries;
  std::size_t value = 0;
  int changes = 0;
  Drawn page{[this] {
    if (searchable_combo<std::size_t>("##pick", "Choose", 200, entries, value)) ++changes;
  }};
  void open() {
    k.ui.frame(page);
    const auto box = k.item(value < entries.size() ? entries[value].label : "Choose");
    ASSERT_TRUE(box);
    k.ui.click(page, box->min.x + 10, (box->min.y + box->max.y) / 2);
    k.ui.frame(page);
  }
  bool listed(const std::string& label) const {
    for (const auto& item : k.items(label))
      if (item.clickable && item.min.y > 40) return true;
    return false;
  }
};

TEST(SearchablePicker, ASearchFieldFromElevenEntriesOn) {
  Picker ten(10);
  ten.open();
  EXPECT_FALSE(ten.k.item("Search"));
  EXPECT_TRUE(ten.listed("Machine 9"));
  Picker eleven(11);
  eleven.open();
  eleven.k.ui.frame(eleven.page);
  EXPECT_TRUE(eleven.k.item("Search"));
  EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "the search field has not the keyboard";
  // Trimmed and in any case, anywhere in the label.
  eleven.k.ui.type_text("  hINE 1 ");
  eleven.k.ui.frame(eleven.page);
  eleven.k.ui.frame(eleven.page);
  EXPECT_TRUE(eleven.listed("Machine 1"));
  EXPECT_TRUE(eleven.listed("Machine 10"));
  EXPECT_FALSE(eleven.listed("Machine 2"));
  EXPECT_FALSE(eleven.k.item("Nothing matches"));
  eleven.k.ui.type_text("x");
  eleven.k.ui.frame(eleven.page);
  eleven.k.ui.frame(eleven.page);
  EXPECT_TRUE(eleven.k.item("Nothing matches"));
  EXPECT_FALSE(eleven.listed("Machine 1"));
  // Closed by a click beside it and opened again, it starts with an empty
  // search.
  eleven.k.ui.click(eleven.page, 900, 700);
  eleven.k.ui.frame(eleven.page);
  EXPECT_FALSE(eleven.listed("Machine 1"));
  eleven.open();
  EXPECT_TRUE(eleven.listed("Machine 3"));
}

TEST(SearchablePicker, ChoosingAnEntrySetsTheValueAndCloses) {
  Picker p(4);
  p.value = 2;
  p.open();
  const auto current = p.k.items("Machine 2");
  ASSERT_GE(current.size(), 2u) << "the closed box and the entry";
  const auto& row = current.back();
  p.k.ui.click(p.page, (row.min.x + row.max.x) / 2, (row.min.y + row.max.y) / 2);
  EXPECT_EQ(p.changes, 1) << "choosing the current entry reports a change too";
  EXPECT_EQ(p.value, 2u);
  p.k.ui.frame(p.page);
  EXPECT_FALSE(p.listed("Machine 1")) << "the drop-down stayed open";
  p.open();
  const auto other = p.k.items("Machine 3").back();
  p.k.ui.click(p.page, (other.min.x + other.max.x) / 2, (other.min.y + other.max.y) / 2);
  EXPECT_EQ(p.value, 3u);
  EXPECT_EQ(p.changes, 2);
  // A value no entry has shows the caption.
  p.value = 99;
  p.k.ui.frame(p.page);
  EXPECT_TRUE(p.k.item("Choose"));
  Picker none(0);
  none.open();
  EXPECT_TRUE(none.k.item("Nothing matches"));
  EXPECT_FALSE(none.k.item("Search"));
}

TEST(SearchablePicker, TheSearchAndTheLabelsMeetInUnicodeLowerCase) {
  const std::vector<std::string> labels = {"Öresund", "östra-gw", "ZÜRICH", "zürich-2", "Ærø-nas", "Σοφία",
                                           "db-1",    "db-2",     "nas",    "Ödön",     "web"};
  struct Case {
    std::string typed;
    std::vector<std::string> listed;  // none: "Nothing matches"
  };
  const std::vector<Case> cases = {
      {"ö", {"Öresund", "östra-gw", "Ödön"}},
      {"Ö", {"Öresund", "östra-gw", "Ödön"}},
      {" züR ", {"ZÜRICH", "zürich-2"}},
      {"ærØ", {"Ærø-nas"}},
      {"ΣΟΦ", {"Σοφία"}},
      {"\u00A0db\u3000", {"db-1", "db-2"}},
      {"\u00A0\u2003", labels},
      {"oresund", {}},
  };
  for (const auto& c : cases) {
    Picker p(labels);
    p.open();
    p.k.ui.frame(p.page);
    p.k.ui.type_text(c.typed);
    p.k.ui.frame(p.page);
    p.k.ui.frame(p.page);
    for (const auto& label : labels) {
      const bool wanted = std::find(c.listed.begin(), c.listed.end(), label) != c.listed.end();
      EXPECT_EQ(p.listed(label), wanted) << "\"" << c.typed << "\" and " << label;
    }
    EXPECT_EQ(bool(p.k.item("Nothing matches")), c.listed.empty()) << c.typed;
  }
}

// The other pickers of the kit, over labels and over values, count the
// current entry chosen again as a choice, as the list does.
TEST(SearchablePicker, ChoosingTheCurrentEntryAgainIsAChoiceInEveryForm) {
  Kit k;
  const std::vector<std::string> labels = {"Stable", "Dev"};
  static constexpr ComboChoice valued[] = {{7, "Seven"}, {9, "Nine"}};
  std::size_t at = 1;
  std::uint64_t value = 9;
  int by_label = 0, by_value = 0;
  Drawn page{[&] {
    if (choice_combo("##labels", "Pick", labels, at)) ++by_label;
    if (choice_combo("##values", valued, value)) ++by_value;
  }};
  const auto choose = [&](const std::string& box, const std::string& entry) {
    k.ui.frame(page);
    const auto closed = k.item(box);
    ASSERT_TRUE(closed) << box;
    k.ui.click(page, closed->min.x + 10, (closed->min.y + closed->max.y) / 2);
    k.ui.frame(page);
    const auto rows = k.items(entry);
    ASSERT_FALSE(rows.empty()) << entry;
    k.ui.click(page, (rows.back().min.x + rows.back().max.x) / 2, (rows.back().min.y + rows.back().max.y) / 2);
    k.ui.frame(page);
  };
  choose("Dev", "Dev");
  EXPECT_EQ(by_label, 1);
  EXPECT_EQ(at, 1u);
  choose("Nine", "Nine");
  EXPECT_EQ(by_value, 1);
  EXPECT_EQ(value, 9u);
  choose("Nine", "Seven");
  EXPECT_EQ(by_value, 2);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(by_label, 1) << "a choice in one picker is none in the other";
}

}  // namespace
}  // namespace quorvel::desktop

namespace quorvel::desktop {
namespace {

// A switch row: its title over its explanation, both wrapped at the row's
// width less 64 (80 at least, also in an area narrower than that), the row
// 7 + title + 3 + explanation + 7 high, the track 38 × 22 centred 20 points
// in from the right, its knob sliding to the right when switched on; in a
// switched-off area it is half transparent and takes no click.
TEST(Kit, ASwitchRowWrapsItsTextsAndSlidesItsKnob) {
  Kit k;
  const std::string title = "Let SSH programs reach my machines";
  const std::string text =
      "For ssh, scp, git and editors that know nothing else. You do not need it for the terminals and files here.";
  struct Case {
    float width;
    bool disabled;
  };
  for (const Case c : {Case{600, false}, Case{100, false}, Case{600, true}}) {
    SCOPED_TRACE(::testing::Message() << c.width << (c.disabled ? " disabled" : ""));
    bool on = false;
    int clicks = 0;
    Drawn page([&] {
      ImGui::BeginChild("##area", {c.width, 400});
      if (switch_row(title, text, on, c.disabled)) {
        ++clicks;
        on = !on;
      }
      ImGui::EndChild();
    });
    // The knob of the case before slides back first.
    for (int i = 0; i < 10; ++i) k.ui.frame(page);
    const auto row = k.item(title), painted = k.item(title + " (title)"), explained = k.item(text),
               track = k.item(title + " switch off");
    ASSERT_TRUE(row && painted && explained && track);
    const float wrap = std::max(c.width - 64, 80.f);
    ImFont* body = ui_fonts().body;
    const ImVec2 ts = body->CalcTextSizeA(14, FLT_MAX, wrap, title.c_str());
    const ImVec2 ds = body->CalcTextSizeA(12.5f, FLT_MAX, wrap, text.c_str());
    EXPECT_FLOAT_EQ(row->max.y - row->min.y, 7 + ts.y + 3 + ds.y + 7);
    EXPECT_FLOAT_EQ(explained->max.x - explained->min.x, ds.x);
    EXPECT_LE(ds.x, wrap);
    EXPECT_FLOAT_EQ(painted->min.y - row->min.y, 7);
    EXPECT_FLOAT_EQ(explained->min.y - painted->max.y, 3);
    EXPECT_FLOAT_EQ(track->max.x - track->min.x, 38);
    EXPECT_FLOAT_EQ(track->max.y - track->min.y, 22);
    EXPECT_FLOAT_EQ((track->min.x + track->max.x) / 2, row->max.x - 20);
    EXPECT_FLOAT_EQ((track->min.y + track->max.y) / 2, (row->min.y + row->max.y) / 2);
    const Rgba off_track = c.disabled ? colour::border.at(0.5f) : colour::border;
    EXPECT_TRUE(testing::painted_within(*track, off_track));
    EXPECT_EQ(row->clickable, !c.disabled);

    k.ui.click(page, (row->min.x + row->max.x) / 2, (row->min.y + row->max.y) / 2);
    EXPECT_EQ(clicks, c.disabled ? 0 : 1);
    if (c.disabled) continue;
    // The knob slides over some frames and then rests at the right.
    for (int i = 0; i < 20; ++i) k.ui.frame(page);
    const auto on_track = k.item(title + " switch on");
    ASSERT_TRUE(on_track);
    EXPECT_TRUE(testing::painted_within(*on_track, colour::accent));
    EXPECT_TRUE(testing::painted_within(*on_track, colour::on_accent)) << "the knob";
  }
}

// In a settings card, 16 points in from its edges, whose texts wrap at its
// inner edge, a switch row takes the card's width, not the window's.
TEST(Kit, ASwitchRowInACardEndsAtTheCardsInnerEdge) {
  Kit k;
  ImVec2 start;
  Drawn page([&] {
    start = ImGui::GetCursorScreenPos();
    section_card("Relays", "Devices use them when they cannot reach each other.", std::nullopt, 500, [] {
      switch_row("Fall back to the server's relays", "When they do not answer, until they do again.", false);
    });
  });
  k.ui.frame(page);
  const auto row = k.item("Fall back to the server's relays"),
             track = k.item("Fall back to the server's relays switch off"), title = k.item("Relays");
  ASSERT_TRUE(row && track && title);
  // The card's inner margin is 16 points on every side.
  EXPECT_FLOAT_EQ(title->min.x, start.x + 16);
  EXPECT_FLOAT_EQ(title->min.y, start.y + 16);
  EXPECT_FLOAT_EQ(row->min.x, start.x + 16);
  EXPECT_LE(row->max.x, start.x + 500 - 16) << "inside the card's margin";
  EXPECT_FLOAT_EQ(track->max.x, row->max.x - 1);
}

// A choice card is 50 points high whatever its texts; each keeps to one
// row, cut with an ellipsis; a selected card has the check mark and the
// accent border, another neither.
TEST(Kit, AChoiceCardIs50PointsHighAndMarksTheSelectedOne) {
  Kit k;
  const std::string long_text = "See the desktop, with mouse and keyboard, and everything that runs on it today";
  Drawn page([&] {
    choice_card(Icon::screen, "Use the screen", long_text, true, 226);
    choice_card(Icon::people, "Member", "Uses what the access rules allow", false, 226);
  });
  k.ui.frame(page);
  // The card itself, not the title painted in it.
  const auto card_of = [&](const std::string& title) -> std::optional<DrawnItem> {
    for (const auto& item : k.items(title))
      if (item.clickable) return item;
    return std::nullopt;
  };
  const auto chosen = card_of("Use the screen"), other = card_of("Member");
  ASSERT_TRUE(chosen && other);
  for (const auto& card : {*chosen, *other}) {
    EXPECT_FLOAT_EQ(card.max.y - card.min.y, 50) << card.label;
    EXPECT_FLOAT_EQ(card.max.x - card.min.x, 226) << card.label;
  }
  EXPECT_TRUE(k.item("Use the screen (selected)"));
  EXPECT_FALSE(k.item("Member (selected)"));
  EXPECT_TRUE(testing::painted_within(*chosen, Rgba{13, 31, 27, 36}));
  EXPECT_TRUE(testing::painted_within(*other, colour::hover));
  EXPECT_FALSE(k.item(long_text)) << "cut to one row";
  const std::string cut = truncated_text(long_text, ui_fonts().small, ui_fonts().small->FontSize, 226 - 50);
  ASSERT_TRUE(cut.ends_with("\u2026"));
  const auto shown = k.item(cut);
  ASSERT_TRUE(shown);
  EXPECT_FLOAT_EQ(shown->min.x - chosen->min.x, 42);
  EXPECT_LE(shown->max.x, chosen->max.x);
  EXPECT_TRUE(k.item("Uses what the access rules allow")) << "a short one is whole";
}

// A progress bar fills the known share of its width, a share above 1 all
// of it and one below 0 nothing; without a share a segment of 30 % sweeps
// from left to right and the bar asks for the next frame.
TEST(Kit, AProgressBarFillsItsShareOrSweepsAcross) {
  Kit k;
  struct Case {
    std::optional<float> fraction;
    std::optional<float> done;  // the filled width
  };
  const Case cases[] = {{0.25f, 50.f}, {1.5f, 200.f}, {-0.5f, std::nullopt}, {0.f, std::nullopt}};
  std::optional<float> fraction;
  Drawn page([&] { progress_bar(fraction, "All updates", 200); });
  for (const auto& c : cases) {
    fraction = c.fraction;
    k.ui.frame(page);
    const auto bar = k.item(fmt::format("All updates: {}%", std::lround(std::clamp(*c.fraction, 0.f, 1.f) * 100)));
    ASSERT_TRUE(bar) << *c.fraction;
    EXPECT_FLOAT_EQ(bar->max.y - bar->min.y, 6);
    const auto done = k.item("All updates (done)");
    ASSERT_EQ(done.has_value(), c.done.has_value()) << *c.fraction;
    if (done) {
      EXPECT_FLOAT_EQ(done->min.x, bar->min.x);
      EXPECT_FLOAT_EQ(done->max.x - done->min.x, *c.done);
    }
  }
  fraction.reset();
  std::vector<float> starts;
  for (int i = 0; i < 40; ++i) {
    const int asked = k.ui.repaint->later.load();
    k.ui.frame(page);
    EXPECT_GT(k.ui.repaint->later.load(), asked) << "a moving bar asks for the next frame";
    const auto bar = k.item("All updates");
    ASSERT_TRUE(bar);
    if (const auto seg = k.item("All updates (done)")) {
      EXPECT_GE(seg->min.x, bar->min.x);
      EXPECT_LE(seg->max.x, bar->max.x);
      EXPECT_LE(seg->max.x - seg->min.x, 60.f + 0.01f);
      starts.push_back(seg->max.x);
    }
  }
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GT(starts[1], starts[0]) << "it moves to the right";
}

// Without a failure the notice takes no room at all; with one, 4 points
// and then the red box with the text as a sentence.
TEST(Kit, AnErrorNoticeTakesNoRoomWithoutAFailure) {
  Kit k;
  std::optional<std::string> problem;
  float before = 0, after = 0;
  Drawn page([&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 0});
    before = ImGui::GetCursorScreenPos().y;
    error_notice(problem);
    after = ImGui::GetCursorScreenPos().y;
    ImGui::PopStyleVar();
  });
  k.ui.frame(page);
  EXPECT_FLOAT_EQ(after, before);
  problem = "Could not rename it. The machine said no.";
  k.ui.frame(page);
  const auto box = k.item(*problem);
  ASSERT_TRUE(box);
  EXPECT_FLOAT_EQ(box->min.y - before, 4);
  EXPECT_TRUE(testing::painted_within(*box, colour::error.at(0.14f)));
  EXPECT_FLOAT_EQ(after, box->max.y);
}

}  // namespace
}  // namespace quorvel::desktop

namespace quorvel::desktop {
namespace {

// The addresses of a machine's card copy themselves: a click puts the
// address on the clipboard and a "Copied" pill over the start of it for
// 1.8 seconds, which its label tells a reader of the screen.
TEST(Kit, AMachinesAddressCopiesItselfUnderTheCopiedPill) {
  Kit k;
  const std::vector<ShownAddress> shown{{"100.64.3.7", false}, {"1.2.3.4", true}};
  Drawn page([&] { machine_address_list(shown); });
  k.ui.frame(page);
  const std::string label = "100.64.3.7. Copy its address in your private network";
  const auto address = k.item(label);
  ASSERT_TRUE(address);
  EXPECT_TRUE(k.item("1.2.3.4. Copy its address on the internet"));
  EXPECT_FALSE(k.item("Copied"));
  k.ui.click(page, (address->min.x + address->max.x) / 2, (address->min.y + address->max.y) / 2);
  EXPECT_EQ(k.ui.clipboard, "100.64.3.7");
  const auto pill = k.item("Copied");
  ASSERT_TRUE(pill);
  EXPECT_FLOAT_EQ(pill->min.x, address->min.x);
  EXPECT_FLOAT_EQ((pill->min.y + pill->max.y) / 2, (address->min.y + address->max.y) / 2);
  EXPECT_TRUE(testing::painted_within(*pill, colour::success));
  EXPECT_TRUE(k.item("100.64.3.7, copied"));
  // 1.8 seconds at 60 frames a second, and the pill is gone.
  k.ui.move_mouse(1000, 700);
  for (int i = 0; i < 110; ++i) k.ui.frame(page);
  EXPECT_FALSE(k.item("Copied"));
  EXPECT_TRUE(k.item(label));
}

// The kit's text field over texts that the window toolkit cannot hold in
// its 16-bit characters, driven with a person's keys, pastes and copies:
// every byte the person did not change stays as it was, and what they paste
// or type arrives whole.

using namespace std::string_literals;

// One field holding `text`, with the keyboard from its first frame: the
// kit's field of one line, or one of many lines as a file's editor draws.
struct OneField {
  explicit OneField(std::string start, bool many_lines = false) : text(std::move(start)), many_lines(many_lines) {
    build_ui_fonts(find_ui_fonts(), 1);
    for (int i = 0; i < 3; ++i) frame();
  }
  void frame() { ui.frame(page); }
  void key(int imgui_key, bool ctrl = false) {
    ImGui::GetIO().KeyCtrl = ctrl;
    ui.key(imgui_key, true);
    frame();
    ui.key(imgui_key, false);
    frame();
    ImGui::GetIO().KeyCtrl = false;
  }
  void type(const std::string& typed) {
    ui.type_text(typed);
    frame();
    frame();
  }
  // Not drawn for a while, then drawn with the keyboard and `next`.
  void show(std::string next) {
    shown = false;
    frame();
    frame();
    text = std::move(next);
    shown = focus = true;
    frame();
    frame();
  }

  HeadlessUi ui;
  std::string text;
  bool many_lines;
  bool shown = true, focus = true;
  testing::BodyOnly page{[this] {
    if (!shown) return;
    if (!many_lines) {
      text_field("##field", text, "Name", std::exchange(focus, false));
      return;
    }
    if (std::exchange(focus, false)) ImGui::SetKeyboardFocusHere();
    input_text("##lines", text, {.flags = ImGuiInputTextFlags_AllowTabInput, .lines = ImVec2{600, 300}});
  }};
};

// Distinct characters beyond U+FFFF, more than the stand-ins a field has.
std::string more_than_stand_ins() {
  std::string out;
  for (char32_t c = 0x20000; c < 0x20000 + 6401; ++c) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Kit, ATextFieldKeepsWhatThePersonDidNotChangeAndTakesWhatTheyAddWhole) {
  struct Case {
    const char* what;
    std::string start;
    std::function<void(OneField&)> act;
    std::string after;
  };
  const auto typed_at_end = [](const std::string& typed) {
    return [typed](OneField& f) {
      f.key(ImGuiKey_End);
      f.type(typed);
    };
  };
  const auto pasted_at_end = [](const std::string& pasted) {
    return [pasted](OneField& f) {
      ImGui::SetClipboardText(pasted.c_str());
      f.key(ImGuiKey_End);
      f.key(ImGuiKey_V, true);
    };
  };
  const std::vector<Case> cases{
      {"a letter after characters beyond U+FFFF", "a \U0001F600 \U0001D538 b", typed_at_end("x"),
       "a \U0001F600 \U0001D538 bx"},
      {"a letter after a byte that is no UTF-8 and a NUL", "a\xFF b\0c"s, typed_at_end("x"), "a\xFF b\0cx"s},
      {"a letter after a cut UTF-8 character", "a\xE2\x82 b", typed_at_end("x"), "a\xE2\x82 bx"},
      {"a private-use character beside one beyond U+FFFF", "\uE000\U0001F600\uE001", typed_at_end("x"),
       "\uE000\U0001F600\uE001x"},
      {"a paste beyond U+FFFF and of private-use characters", "ab", pasted_at_end("\U0001D538\U0001F600\uE000"),
       "ab\U0001D538\U0001F600\uE000"},
      {"a character beyond U+FFFF typed", "ab", typed_at_end("\U0001F600"), "ab\U0001F600"},
      {"a letter in a text with more characters beyond U+FFFF than there are stand-ins", more_than_stand_ins(),
       typed_at_end("x"), more_than_stand_ins()},
  };
  for (const auto& c : cases) {
    OneField f(c.start);
    c.act(f);
    EXPECT_TRUE(f.text == c.after) << c.what << ": " << f.text.size() << " bytes, " << c.after.size() << " wanted";
  }

  // A copy of the whole text gives its bytes.
  const std::string start = "a \U0001F600 \xFF \u5b8c";
  OneField f(start);
  f.key(ImGuiKey_A, true);
  f.key(ImGuiKey_C, true);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), start);
  EXPECT_EQ(f.text, start);
}

TEST(Kit, AFieldOfManyLinesKeepsItsTextOnEscapeAndANewTextStartsWithoutUndoSteps) {
  OneField f("one\ntwo\n", true);
  f.type("w");
  // Away, then back with another text from outside: its undo steps are its
  // own, none.
  f.show("short\n");
  f.key(ImGuiKey_Z, true);
  f.key(ImGuiKey_Z, true);
  EXPECT_EQ(f.text, "short\n");

  f.key(ImGuiKey_End, true);
  f.type("x");
  f.key(ImGuiKey_Escape);
  EXPECT_EQ(f.text, "short\nx") << "Escape put the text back";
  f.type("y");
  EXPECT_EQ(f.text, "short\nxy") << "the field kept the keys";

  // A paste's tabs and line ends, CR LF or a CR alone, are the field's.
  ImGui::SetClipboardText("a\tb\r\nc\rd");
  f.key(ImGuiKey_End, true);
  f.key(ImGuiKey_V, true);
  f.key(ImGuiKey_Tab);
  EXPECT_EQ(f.text, "short\nxya\tb\nc\nd\t");

  // A copy holding a NUL: the clipboard has all of it, the NUL as U+FFFD,
  // and a paste of it into a field gives the NUL back.
  f.show(std::string("n\0l", 3));
  f.key(ImGuiKey_A, true);
  f.key(ImGuiKey_C, true);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "n\uFFFDl");
  f.key(ImGuiKey_End, true);
  f.key(ImGuiKey_V, true);
  EXPECT_EQ(f.text, std::string("n\0ln\0l", 6));
}

}  // namespace
}  // namespace quorvel::desktop
