// The Files page's machine lists and its header on a machine's folder, in
// the app's window driven frame by frame with machines made up for it: what
// may be opened, the switcher's filter, Download and Upload with the
// reasons they are off, the badges, and the hint of a macOS machine that
// may be asking on its own screen.

#include <gtest/gtest.h>

#include <SDL_keycode.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/clock.hpp"
#include "crypto/device_key.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {
namespace {

using testing::TestApp;

const DrawnItem* drawn(const std::string& label) {
  for (const auto& item : drawn_items())
    if (item.label == label) return &item;
  return nullptr;
}

proto::Device machine(std::string name, bool online, std::uint8_t bits, std::string os = "linux") {
  proto::Device d;
  d.id = crypto::SecretKey::generate().public_key();
  d.name = std::move(name);
  d.kind = proto::DeviceKind::Agent;
  d.online = online;
  d.access.bits = bits;
  d.info.os = std::move(os);
  return d;
}

constexpr std::uint8_t read_only = proto::Permissions::read;
constexpr std::uint8_t read_write = proto::Permissions::read | proto::Permissions::write;

void frames(TestApp& t, int n = 3) {
  for (int i = 0; i < n; ++i) t.frame();
}

// A machine that cannot be read, or is offline, is listed with the reason
// and opens nothing; "Offline" goes before the rules' reason.
TEST(FilesMachines, AnOfflineOrUnreadableMachineSaysWhyAndCannotBeOpened) {
  TestApp t;
  // After the first frame, which takes the network's (empty) machine list.
  t.frame();
  t.app->state.machines = {machine("vm-1", true, read_write), machine("vm-2", false, read_write),
                           machine("vm-3", true, 0), machine("vm-4", false, 0)};
  t.app->state.events.push_back(app_event::OpenPage{Page::files});
  frames(t);
  struct Case {
    std::string row;
    bool clickable;
  };
  const Case cases[] = {
      {"vm-1, online, Linux", true},
      {"vm-2, offline, Offline", false},
      {"vm-3, online, You may not read files here", false},
      {"vm-4, offline, Offline", false},
  };
  for (const auto& c : cases) {
    const DrawnItem* row = drawn(c.row);
    ASSERT_TRUE(row) << c.row;
    EXPECT_EQ(row->clickable, c.clickable) << c.row;
  }
  // The rows sit in the list's card, 6 points inside its edge.
  const DrawnItem* subtitle = drawn("Choose a machine to browse");
  ASSERT_TRUE(subtitle);
  EXPECT_FLOAT_EQ(drawn("vm-1, online, Linux")->min.x - subtitle->min.x, 6.f);
  const DrawnItem* offline = drawn("vm-2, offline, Offline");
  t.ui.click(*t.app, (offline->min.x + offline->max.x) / 2, (offline->min.y + offline->max.y) / 2);
  EXPECT_FALSE(t.app->files.chosen) << "an offline machine was opened";
  EXPECT_TRUE(t.app->files.panes.empty());
}

// The list filters from 9 machines on, by name or system, blanks and case
// aside; with fewer there is no field and a filter typed before is gone.
TEST(FilesMachines, NineMachinesOrMoreHaveAFilter) {
  TestApp t;
  t.frame();
  for (int i = 0; i < 8; ++i) t.app->state.machines.push_back(machine(fmt::format("box-{}", i), true, read_write));
  t.app->files.machine_filter = "box-3";
  t.app->state.events.push_back(app_event::OpenPage{Page::files});
  frames(t);
  EXPECT_FALSE(t.ui.shows("Search name, system or tag"));
  EXPECT_TRUE(t.app->files.machine_filter.empty());
  t.app->state.machines.push_back(machine("Mac-Studio", true, read_write, "macos"));
  frames(t);
  EXPECT_TRUE(t.ui.shows("Search name, system or tag"));
  t.app->files.machine_filter = "  MACOS ";
  frames(t);
  EXPECT_TRUE(drawn("Mac-Studio, online, macOS"));
  EXPECT_FALSE(drawn("box-0, online, Linux"));
}

struct MachineScreen {
  TestApp t;
  proto::Device nas;
  explicit MachineScreen(proto::Device d) : nas(std::move(d)) {
    t.frame();
    t.app->state.machines = {nas, machine("other", true, read_write)};
    t.app->state.events.push_back(app_event::OpenPage{Page::files});
    frames(t);
    auto& page = t.app->files;
    page.panes.emplace(nas.id, files::new_folder_pane({nas.name, std::nullopt, nas.id}));
    page.chosen = nas.id;
  }
  files::FolderPane& pane() { return t.app->files.panes.at(nas.id); }
  // A listing of three files and a folder, with the given rows selected.
  void show_listing(std::vector<std::size_t> selected) {
    std::vector<files::ListEntry> entries;
    for (const auto& [name, kind] : std::vector<std::pair<std::string, proto::FileKind>>{
             {"docs", proto::FileKind::Dir}, {"a.txt", proto::FileKind::File},
             {"b.txt", proto::FileKind::File}, {"c.txt", proto::FileKind::File}}) {
      files::ListEntry e;
      e.name = e.lower_name = name;
      e.kind = kind;
      entries.push_back(e);
    }
    auto& view = pane().view.emplace(files::make_view(std::move(entries), false));
    files::apply_view(view, t.app->files.view, "");
    for (auto i : selected) files::toggle_selected(view, i);
    pane().path = "/srv";
  }
  // The text shown while the pointer is over the widget labelled `label`.
  bool hover_says(const std::string& label, const std::string& text) {
    frames(t, 1);
    const DrawnItem* item = drawn(label);
    if (!item) return false;
    t.ui.move_mouse((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    frames(t, 2);
    return t.ui.shows(text);
  }
};

// Download counts the files chosen; each button off says why, the first
// reason that applies.
TEST(FilesHeader, DownloadAndUploadSayWhyTheyAreOff) {
  struct Case {
    const char* what;
    bool online;
    std::uint8_t bits;
    std::vector<std::size_t> selected;
    bool opening;
    std::string download, download_hover, upload_hover;
    bool download_on, upload_on;
  };
  const std::string read_only_text =
      "The access rules let you read files on nas, not write them. Ask an admin of your network.";
  const Case cases[] = {
      {"one file", true, read_write, {1}, false, "Download", "You choose where to save",
       "Choose files, or drag them onto the window", true, true},
      {"three files and a folder", true, read_write, {0, 1, 2, 3}, false, "Download 3", "You choose where to save",
       "Choose files, or drag them onto the window", true, true},
      {"a folder alone", true, read_write, {0}, false, "Download",
       "Folders cannot be downloaded. Open the folder and select the files in it.",
       "Choose files, or drag them onto the window", false, true},
      {"nothing", true, read_write, {}, false, "Download", "Select the files to download first",
       "Choose files, or drag them onto the window", false, true},
      {"offline", false, read_write, {1}, false, "Download", "nas is offline", "nas is offline", false, false},
      {"offline and read only", false, read_only, {1}, false, "Download", "nas is offline", read_only_text, false,
       false},
      {"opening a folder", true, read_write, {1}, true, "Download", "Select the files to download first",
       "Open a folder to upload to first", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MachineScreen m(machine("nas", c.online, c.bits));
    m.show_listing(c.selected);
    m.pane().new_folder = c.opening;
    frames(m.t);
    const DrawnItem* download = drawn(c.download);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->clickable, c.download_on);
    const DrawnItem* upload = drawn("Upload");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->clickable, c.upload_on);
    if (!c.opening) EXPECT_TRUE(m.hover_says(c.download, c.download_hover));
    EXPECT_TRUE(m.hover_says("Upload", c.upload_hover));
  }
}

TEST(FilesHeader, ABadgeSaysReadOnlyAndTheSwitcherOpensAnotherMachine) {
  MachineScreen m(machine("nas", true, read_only));
  m.show_listing({});
  frames(m.t);
  EXPECT_TRUE(m.t.ui.shows("Read only"));
  EXPECT_FALSE(m.t.ui.shows("Administrator"));
  // The machine's name opens the switcher; the other machine is picked there.
  ASSERT_TRUE(m.t.ui.click_on(*m.t.app, "nas"));
  frames(m.t);
  EXPECT_FALSE(m.t.ui.shows("Search name, system or tag")) << "two machines need no filter";
  // The machine shown now, picked again, is opened again: its folder lists anew.
  const auto listed = m.pane().listing_started;
  ASSERT_TRUE(m.t.ui.click_on(*m.t.app, "nas, online, Linux"));
  frames(m.t);
  EXPECT_NE(m.pane().listing_started, listed) << "listed again";
  EXPECT_EQ(m.t.app->files.chosen, std::optional<proto::EndpointId>(m.nas.id));
  EXPECT_FALSE(m.t.ui.shows("other, online, Linux")) << "the switcher closed";
  ASSERT_TRUE(m.t.ui.click_on(*m.t.app, "nas"));
  frames(m.t);
  ASSERT_TRUE(m.t.ui.click_on(*m.t.app, "other, online, Linux"));
  frames(m.t);
  ASSERT_TRUE(m.t.app->files.chosen);
  EXPECT_NE(*m.t.app->files.chosen, m.nas.id);
}

// A key as the window reports it to the page.
void page_key(TestApp& t, int key) {
  t.ui.input({.kind = InputEvent::Kind::key, .key = key, .pressed = true});
  t.frame();
  t.ui.input({.kind = InputEvent::Kind::key, .key = key, .pressed = false});
  t.frame();
}

void click_at(TestApp& t, const DrawnItem& item) {
  t.ui.click(*t.app, (item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
}

// The list takes the keyboard when nothing else holds it; a button that a
// click left the toolkit's focus on holds none, the filter field shares it,
// a widget reached with the keyboard keeps it; the arrows stay with the
// list; a click on an entry, with either button, gives the list it back.
TEST(FilesList, TheListHasTheKeyboardUnlessAnotherWidgetTookIt) {
  MachineScreen m(machine("nas", true, read_write));
  m.show_listing({});
  frames(m.t);
  auto& g = *ImGui::GetCurrentContext();
  auto& view = *m.pane().view;
  EXPECT_EQ(g.NavId, files::files_list_id()) << "the list was not given the keyboard";
  EXPECT_TRUE(files::files_list_focused(std::nullopt));
  page_key(m.t, SDLK_DOWN);
  ASSERT_EQ(view.cursor, view.visible[0]);

  // The toolkit's own arrows stay in the list: its focus does not move on.
  for (int k : {ImGuiKey_DownArrow, ImGuiKey_UpArrow, ImGuiKey_UpArrow, ImGuiKey_LeftArrow, ImGuiKey_RightArrow}) {
    m.t.ui.key(k, true);
    m.t.frame();
    m.t.ui.key(k, false);
    m.t.frame();
  }
  EXPECT_EQ(g.NavId, files::files_list_id()) << "an arrow moved the keyboard focus off the list";

  // A click on a column's title leaves the keys with the list.
  const DrawnItem* name = drawn("Name");
  ASSERT_TRUE(name);
  click_at(m.t, *name);
  frames(m.t);
  files::select_only(view, view.visible[1]);
  page_key(m.t, SDLK_DOWN);
  EXPECT_EQ(view.cursor, view.visible[2]) << "a clicked button kept the keys";

  // A button reached with the keyboard holds it: the list's keys wait.
  const ImGuiID elsewhere = ImHashStr("elsewhere");
  ASSERT_TRUE(g.NavWindow);
  ImGui::SetFocusID(elsewhere, g.NavWindow);
  g.NavDisableHighlight = false;
  EXPECT_FALSE(files::files_list_focused(std::nullopt));
  EXPECT_TRUE(files::files_list_focused(elsewhere));

  // The filter field shares the keys with the list while it is edited.
  const DrawnItem* filter = drawn("Type to filter");
  ASSERT_TRUE(filter);
  click_at(m.t, *filter);
  frames(m.t);
  EXPECT_FALSE(files::files_list_focused(std::nullopt));
  files::select_only(view, view.visible[1]);
  page_key(m.t, SDLK_DOWN);
  EXPECT_EQ(view.cursor, view.visible[2]) << "the filter field took the list's keys";

  // A click on an entry gives the list the keyboard back from the field;
  // a right click too, once its menu has closed.
  const DrawnItem* entry = drawn("b.txt");
  ASSERT_TRUE(entry);
  click_at(m.t, *entry);
  EXPECT_EQ(g.NavId, files::files_list_id());
  click_at(m.t, *drawn("Type to filter"));
  frames(m.t);
  ASSERT_FALSE(files::files_list_focused(std::nullopt));
  entry = drawn("b.txt");
  m.t.ui.move_mouse((entry->min.x + entry->max.x) / 2, (entry->min.y + entry->max.y) / 2);
  m.t.frame();
  ImGui::GetIO().MouseDown[1] = true;
  m.t.frame();
  ImGui::GetIO().MouseDown[1] = false;
  m.t.frame();
  ASSERT_TRUE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) << "no menu for the entry";
  m.t.ui.key(ImGuiKey_Escape, true);
  m.t.frame();
  m.t.ui.key(ImGuiKey_Escape, false);
  frames(m.t);
  EXPECT_EQ(g.NavId, files::files_list_id());
}

// A name that holds a line break, a tab or another control character is
// drawn on its row's one line, each such character as the stand-in glyph
// that bytes which are no text get.
TEST(FilesList, ControlCharactersOfANameAreDrawnOnItsOneLine) {
  MachineScreen m(machine("nas", true, read_write));
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"two\nlines.txt", "two\uFFFDlines.txt"},
      {"tab\there.txt", "tab\uFFFDhere.txt"},
      {"ring\x07\r.txt", "ring\uFFFD\uFFFD.txt"},
      {"del\x7F.txt", "del\uFFFD.txt"},
      {"next\u0085line.txt", "next\uFFFDline.txt"},
      {"caf\u00e9.txt", "caf\u00e9.txt"},
  };
  std::vector<files::ListEntry> entries;
  for (const auto& c : cases) {
    files::ListEntry e;
    e.name = e.lower_name = c.name;
    e.kind = proto::FileKind::File;
    entries.push_back(e);
  }
  auto& view = m.pane().view.emplace(files::make_view(std::move(entries), false));
  files::apply_view(view, m.t.app->files.view, "");
  m.pane().path = "/srv";
  frames(m.t);
  const ImDrawData* data = ImGui::GetDrawData();
  ASSERT_TRUE(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const DrawnItem* row = drawn(c.shown);
    ASSERT_TRUE(row);
    // What is painted where the name goes, 42 points in from the row's start.
    float top = row->max.y, bottom = row->min.y;
    for (int l = 0; l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
        if (v.pos.x >= row->min.x + 42 && v.pos.x <= row->min.x + 300 && v.pos.y >= row->min.y &&
            v.pos.y <= row->max.y) {
          top = std::min(top, v.pos.y);
          bottom = std::max(bottom, v.pos.y);
        }
    ASSERT_LT(top, bottom) << "nothing painted";
    EXPECT_LE(bottom - top, ImGui::GetTextLineHeight() + 1) << "drawn on more than one line";
  }
  EXPECT_TRUE(testing::picture_in_window("files-control-characters", [&] {
    files::MachineChoice choice{"nas", std::nullopt, m.nas.id, "", true, true, true, false, false};
    std::vector<files::PageAction> actions;
    files::file_list_area(m.t.app->files, m.pane(), choice, actions);
  }));
}

// A macOS machine that takes a while to list a folder may be asking on its
// own screen: said from 3 seconds on, without input; never for Linux.
TEST(FilesHeader, AMacThatTakesAWhileMayBeAskingOnItsOwnScreen) {
  const std::string hint = "may be asking on its own screen whether quorveld may open this folder";
  for (const std::string os : {"macos", "linux"}) {
    SCOPED_TRACE(os);
    MachineScreen m(machine("studio", true, read_write, os));
    // A listing that the machine does not answer.
    auto& pane = m.pane();
    pane.job = spawn_ui_job<files::ListingOutcome>(
        m.t.app->state.executor, m.t.ui.repainter(), []() -> Task<Result<files::ListingOutcome>> {
          co_await real_clock().sleep(std::chrono::seconds(60));
          co_return fail("no answer");
        }());
    pane.listing_started = std::chrono::steady_clock::now();
    frames(m.t);
    EXPECT_FALSE(m.t.ui.shows(hint)) << "at once";
    m.pane().listing_started -= std::chrono::seconds(4);
    frames(m.t);
    EXPECT_EQ(m.t.ui.shows(hint), os == "macos");
  }
}

}  // namespace
}  // namespace quorvel::desktop
