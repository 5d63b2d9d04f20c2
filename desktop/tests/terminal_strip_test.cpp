// The Terminals page's top bar driven frame by frame without a network:
// machines are put in the app's list as the control plane would give them,
// and the shells on them stay starting. The strip scrolls when the tabs
// overflow it, the open button's picker opens tabs or splits the pane, and
// the broadcast band lays out its sentence short of its button.

#include <SDL_keycode.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <gtest/gtest.h>

#include <iostream>

#include "desktop/pages/pages.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {
namespace {

proto::Device machine(std::string name, std::vector<std::string> tags, std::uint8_t id) {
  proto::Device d;
  d.id.fill(id);
  d.name = std::move(name);
  d.tags = std::move(tags);
  d.online = true;
  d.access.bits = proto::Permissions::shell;
  return d;
}

const DrawnItem* item(std::string_view label) {
  for (const auto& i : drawn_items())
    if (i.label == label) return &i;
  return nullptr;
}

// Where a label was drawn last frame; far left when it was not.
float x_of(std::string_view label) {
  const DrawnItem* i = item(label);
  return i ? i->min.x : -1e6f;
}

void press(HeadlessUi& ui, int key, bool ctrl = false, bool shift = false) {
  ui.input({.kind = InputEvent::Kind::key, .key = key, .pressed = true, .shift = shift, .ctrl = ctrl});
}

// The machines are put back before each frame: the app takes them anew
// from the network's data whenever that moves (while its node starts).
struct StripApp {
  StripApp() {
    devices = {machine("web-1", {"db"}, 1), machine("db-2", {"web"}, 2), machine("nas", {"Web"}, 3),
               machine("off", {}, 4)};
    devices[3].online = false;
    frame();
    t.app->state.events.push_back(app_event::OpenPage{Page::terminals});
    record_drawn_items(true);
    frame();
    frame();
  }
  ~StripApp() { record_drawn_items(false); }
  void frame() {
    t.app->state.machines = devices;
    t.frame();
  }
  void open(const proto::Device& d, int times = 1) {
    for (int i = 0; i < times; ++i) t.app->state.events.push_back(app_event::OpenTerminal{d.name, d.id, std::nullopt});
    frame();
    frame();
  }
  // The right edge of the strip: the open button sits beyond it.
  float open_button_left() {
    const DrawnItem* plus = item("Open a terminal (Ctrl+Shift+T)");
    return plus ? plus->min.x : 0;
  }
  testing::TestApp t;
  std::vector<proto::Device> devices;
};

TEST(TerminalStrip, ManyTabsScrollTheStripAndTheActiveOneIsBroughtIntoView) {
  StripApp s;
  auto& t = s.t;
  // Two tabs on a wide window: each is 200 points.
  s.open(s.devices[0], 2);
  s.frame();
  EXPECT_FLOAT_EQ(x_of("web-1 (2)") - x_of("web-1"), 200);

  // Twenty: each is 124 points, more than the room, and the last opened
  // (the active one) is shown whole at the strip's right end.
  s.open(s.devices[0], 18);
  ASSERT_EQ(t.app->terminals.tabs.size(), 20u);
  EXPECT_EQ(t.app->terminals.active, 19u);
  s.frame();
  s.frame();
  const float strip_right = s.open_button_left();
  const float last = x_of("web-1 (20)");
  EXPECT_FLOAT_EQ(last - x_of("web-1 (19)"), 124);
  EXPECT_GT(last, side_width);
  EXPECT_LT(last + 124 - 28, strip_right) << "the active tab is cut off at the strip's end";
  EXPECT_LT(x_of("web-1"), side_width) << "the strip did not scroll";

  // Ctrl+Tab from the last goes to the first, and the strip scrolls back.
  press(t.ui, SDLK_TAB, true);
  s.frame();
  EXPECT_EQ(t.app->terminals.active, 0u);
  s.frame();
  s.frame();
  EXPECT_FLOAT_EQ(x_of("web-1"), side_width + 28);

  // The wheel over the strip scrolls it along.
  t.ui.wheel(*t.app, side_width + 100, 20, -3);
  s.frame();
  EXPECT_LT(x_of("web-1"), side_width + 28);
  EXPECT_EQ(t.app->terminals.active, 0u) << "scrolling chose no tab";
  if (HasFailure())
    for (const auto& i : drawn_items()) std::cerr << i.label << " " << i.min.x << "," << i.min.y << "\n";
}

TEST(TerminalStrip, ThePickerFiltersByNameAndTagAndItsButtonsSplitThePane) {
  StripApp s;
  auto& t = s.t;
  // With no tab the empty page holds the picker, its filter focused.
  EXPECT_TRUE(t.ui.shows("No terminals open"));
  EXPECT_TRUE(item("web-1") && item("db-2") && item("nas"));
  EXPECT_FALSE(item("off")) << "an offline machine is offered";
  // The list is as tall as its three rows, and they lie 38 points apart.
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (w->Active && std::string_view(w->Name).find("/machines_") != std::string_view::npos)
      EXPECT_LE(w->ContentSize.y, w->Size.y + 0.5f) << "the rows are cut at the list's bottom";
  EXPECT_FLOAT_EQ(item("db-2")->min.y - item("web-1")->min.y, 38);
  EXPECT_FLOAT_EQ(item("nas")->min.y - item("db-2")->min.y, 38);
  // The picker sits on its card, 10 points inside its edge.
  const DrawnItem* card = item("terminals-picker-card");
  const DrawnItem* filter = item("Filter by name or tag");
  ASSERT_TRUE(card && filter);
  EXPECT_FLOAT_EQ(filter->min.x - card->min.x, 10);
  EXPECT_FLOAT_EQ(filter->min.y - card->min.y, 10);
  EXPECT_FALSE(t.ui.shows("Enter opens a tab, Ctrl+Enter splits the current pane"));
  // Ctrl+Enter does nothing there; Enter opens the highlighted machine.
  t.ui.key(ImGuiKey_Enter, true);
  ImGui::GetIO().KeyCtrl = true;
  s.frame();
  t.ui.key(ImGuiKey_Enter, false);
  ImGui::GetIO().KeyCtrl = false;
  s.frame();
  EXPECT_TRUE(t.app->terminals.tabs.empty());
  t.ui.key(ImGuiKey_Enter, true);
  s.frame();
  t.ui.key(ImGuiKey_Enter, false);
  s.frame();
  ASSERT_EQ(t.app->terminals.tabs.size(), 1u);
  EXPECT_EQ(t.app->terminals.tabs[0].panes[0]->name, "web-1");

  // Ctrl+Shift+T opens the picker on the focused pane's machine; "Web"
  // matches web-1 by its name and db-2 by its tag, not nas's tag "Web".
  press(t.ui, 't', true, true);
  s.frame();
  s.frame();
  s.frame();
  EXPECT_TRUE(t.ui.shows("Enter opens a tab, Ctrl+Enter splits the current pane"));
  t.ui.type_text("Web");
  s.frame();
  s.frame();
  EXPECT_EQ(t.app->terminals.filter, "Web");
  EXPECT_TRUE(item("web-1") && item("db-2"));
  EXPECT_FALSE(item("nas"));
  // Two rows fit without a scroll bar, and the hint lies whole inside the popup.
  {
    const ImGuiWindow* rows = nullptr;
    const ImGuiWindow* popup = nullptr;
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (!w->Active) continue;
      const std::string_view name = w->Name;
      if (name.find("/machines_") != std::string_view::npos) rows = w;
      if (name.starts_with("##Popup") && name.find('/') == std::string_view::npos) popup = w;
    }
    ASSERT_TRUE(rows && popup);
    EXPECT_FALSE(rows->ScrollbarY) << "two rows scroll";
    EXPECT_LE(rows->ContentSize.y, rows->Size.y + 0.5f) << "the rows are cut at the list's bottom";
    const DrawnItem* hint = item("Enter opens a tab, Ctrl+Enter splits the current pane");
    ASSERT_TRUE(hint);
    const ImVec2 inner_max{popup->Pos.x + popup->Size.x - popup->WindowPadding.x,
                           popup->Pos.y + popup->Size.y - popup->WindowPadding.y};
    EXPECT_LE(hint->max.x, inner_max.x) << "the hint runs past the popup's side";
    EXPECT_LE(hint->max.y, inner_max.y + 0.5f) << "the hint is cut at the popup's bottom";
    if (HasFailure())
      std::cerr << "popup " << popup->Name << " " << popup->Pos.x << "," << popup->Pos.y << " " << popup->Size.x << "x"
                << popup->Size.y << " content " << popup->ContentSize.y << " rows " << rows->Pos.y << " "
                << rows->Size.y << " content " << rows->ContentSize.y << " hint " << hint->min.y << "-" << hint->max.y
                << " display " << ImGui::GetIO().DisplaySize.y << "\n";
  }
  // Arrows move the highlight and stop at the last row.
  for (int i = 0; i < 10; ++i) {
    t.ui.key(ImGuiKey_DownArrow, true);
    s.frame();
    t.ui.key(ImGuiKey_DownArrow, false);
    s.frame();
  }
  EXPECT_EQ(t.app->terminals.selected, 1u);
  // Over a row its two buttons show; "Open below" splits the pane downwards
  // with that machine.
  const DrawnItem row = *item("db-2");
  // Two moves: the first gives the pointer a place to move from.
  t.ui.move_mouse(row.min.x + 30, (row.min.y + row.max.y) / 2);
  s.frame();
  t.ui.move_mouse(row.min.x + 40, (row.min.y + row.max.y) / 2);
  s.frame();
  s.frame();
  ASSERT_TRUE(t.ui.shows("Open to the right of the current pane"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open below the current pane"));
  s.frame();
  auto& tab = t.app->terminals.tabs.at(0);
  ASSERT_EQ(t.app->terminals.tabs.size(), 1u);
  ASSERT_EQ(tab.panes.size(), 2u);
  EXPECT_EQ(tab.panes[1]->name, "db-2");
  EXPECT_EQ(tab.focused, tab.panes[1]->id);
  ASSERT_FALSE(tab.tree->leaf());
  EXPECT_EQ(tab.tree->direction, SplitDirection::down);
  s.frame();
  EXPECT_FALSE(t.ui.shows("Enter opens a tab, Ctrl+Enter splits the current pane")) << "the popup stays after a choice";

  // Ctrl+Enter splits to the right with the highlighted machine, which is
  // the focused pane's own when the shortcut opened the picker.
  press(t.ui, 't', true, true);
  s.frame();
  s.frame();
  EXPECT_EQ(t.app->terminals.selected, 1u) << "db-2 is the second machine offered";
  t.ui.key(ImGuiKey_Enter, true);
  ImGui::GetIO().KeyCtrl = true;
  s.frame();
  t.ui.key(ImGuiKey_Enter, false);
  ImGui::GetIO().KeyCtrl = false;
  s.frame();
  ASSERT_EQ(tab.panes.size(), 3u);
  EXPECT_EQ(tab.panes[2]->name, "db-2");

  // Broadcast: the band's button ends 14 points short of the page's right
  // edge and the sentence stops before it.
  s.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Broadcast: type into all panes of this tab"));
  s.frame();
  s.frame();
  const DrawnItem* stop = nullptr;
  const DrawnItem* sentence = nullptr;
  for (const auto& i : drawn_items()) {
    if (i.label.starts_with("Everything you type goes to")) sentence = &i;
    // The tools row's switch says the same; the band's button is under the bar.
    if (i.label == "Stop broadcasting" && i.min.y > 42) stop = &i;
  }
  ASSERT_TRUE(stop && sentence);
  EXPECT_FLOAT_EQ(stop->max.x, t.ui.screen_size().width - 14);
  EXPECT_LT(sentence->max.x, stop->min.x);
  EXPECT_FLOAT_EQ(sentence->min.x, side_width + 14 + 18 + 8);
  EXPECT_GT(stop->min.y, 42) << "the band lies under the top bar";
  EXPECT_LT(stop->max.y, 42 + 38);
}

// The Escape that closes the picker is the picker's; what is typed after
// it in the same frame is the shell's.
TEST(TerminalStrip, WhatIsTypedAfterTheEscapeThatClosesThePickerReachesTheShell) {
  StripApp s;
  auto& t = s.t;
  s.open(s.devices[0]);
  ASSERT_EQ(t.app->terminals.tabs.size(), 1u);
  // The pane's shell runs, its input where the test reads it.
  Channel<proto::ShellInput> input(16);
  {
    TerminalPane& pane = *t.app->terminals.tabs[0].panes[0];
    auto session = std::make_shared<ShellSession>();
    session->set_status({ShellState::running});
    session->output_generation = 1;
    pane.session = ShellHandle(std::move(session), input, std::nullopt);
  }
  auto received = [&] {
    std::string out;
    while (auto item = input.try_recv())
      if (const auto* data = std::get_if<proto::shell_input::Data>(&*item))
        out.append(data->bytes.begin(), data->bytes.end());
    return out;
  };
  for (int i = 0; i < 3; ++i) s.frame();
  t.ui.type_text("pwd");
  s.frame();
  EXPECT_EQ(received(), "pwd");

  press(t.ui, 't', true, true);
  for (int i = 0; i < 3; ++i) s.frame();
  ASSERT_TRUE(t.ui.shows("Enter opens a tab, Ctrl+Enter splits the current pane"));
  // The first Escape leaves the filter; the second closes the picker, with
  // "ls" typed after it before the frame.
  t.ui.key(ImGuiKey_Escape, true);
  press(t.ui, SDLK_ESCAPE);
  s.frame();
  t.ui.key(ImGuiKey_Escape, false);
  s.frame();
  ASSERT_TRUE(t.ui.shows("Enter opens a tab, Ctrl+Enter splits the current pane"));
  t.ui.type_text("x");
  t.ui.key(ImGuiKey_Escape, true);
  press(t.ui, SDLK_ESCAPE);
  t.ui.type_text("ls");
  s.frame();
  t.ui.key(ImGuiKey_Escape, false);
  s.frame();
  EXPECT_FALSE(t.ui.shows("Enter opens a tab, Ctrl+Enter splits the current pane"));
  EXPECT_EQ(received(), "ls");
}

}  // namespace
}  // namespace quorvel::desktop
