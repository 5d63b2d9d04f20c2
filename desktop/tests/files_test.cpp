// The Files page against a machine served by quorveld run: a person opens
// the machine's files, goes to a folder the test made, sorts and filters
// it, downloads and uploads files (the bytes compared both ways, a second
// upload of the same name asking first), makes, renames and deletes a
// folder, and meets the machine's own refusal for a folder that is not
// there. The window is driven frame by frame with the input a person makes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SDL_keycode.h>
#include <imgui.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <random>

#include "base/code_points.hpp"
#include "base/new_file_mode.hpp"
#include "base/tests/temp_dir.hpp"
#include "crypto/blake3.hpp"
#include "daemon/run/tests/accounts.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/file_bytes.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/screen_probe.hpp"
#include "desktop/tests/scroll_into_view.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/session_bus.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/window/file_drag.hpp"
#include "mesh/file_client.hpp"
// Last: Xlib names many things.
#include "desktop/tests/drag_source.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::Rect;
using testing::screen_changes;
using testing::screen_pixels;
using testing::ServedApp;
using testing::shows_colour;
using testing::where_colour;
using testing::write_bytes;

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A file of `size` bytes, mostly a hole so that it is quick to make, with
// 4 KiB of noise at the start of every MiB: bytes that land in the wrong
// place change its hash.
void write_marked_file(const fs::path& path, std::uintmax_t size, unsigned seed) {
  { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, size);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (std::uintmax_t at = 0; at < size; at += 1ull << 20) {
    out.seekp(static_cast<std::streamoff>(at));
    out << random_text(static_cast<std::size_t>(std::min<std::uintmax_t>(4096, size - at)),
                       seed + static_cast<unsigned>(at >> 20));
  }
}

// The BLAKE3 hash of a file, read a piece at a time; none for a file that
// cannot be read.
std::optional<crypto::Hash> hash_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  crypto::Blake3Hasher hasher;
  std::vector<std::uint8_t> piece(4u << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    hasher.update({piece.data(), static_cast<std::size_t>(in.gcount())});
  }
  return hasher.finish();
}

// The permission bits of a file.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A key as the window reports it, for the page's own keys.
void page_key(testing::TestApp& t, int key, bool ctrl = false, bool shift = false) {
  t.ui.input({.kind = InputEvent::Kind::key, .key = key, .pressed = true, .shift = shift, .ctrl = ctrl});
  t.frame();
  t.ui.input({.kind = InputEvent::Kind::key, .key = key, .pressed = false, .shift = shift, .ctrl = ctrl});
  t.frame();
}

// A key that a text field reads.
void field_key(testing::TestApp& t, int imgui_key) {
  t.ui.key(imgui_key, true);
  t.frame();
  t.ui.key(imgui_key, false);
  t.frame();
}

std::vector<std::string> rows(const files::FolderPane& pane) {
  std::vector<std::string> out;
  if (!pane.view) return out;
  for (auto i : pane.view->visible) out.push_back(pane.view->entries[i].name);
  return out;
}

// A dialog takes one frame to measure itself before it is where a click
// finds its buttons.
void settle(testing::TestApp& t) {
  for (int i = 0; i < 3; ++i) t.frame();
}

// Types a path into the path bar and goes there.
void go_to_typed(testing::TestApp& t, const std::string& path) {
  page_key(t, SDLK_l, true);
  t.frame();
  t.ui.type_text(path);
  t.frame();
  field_key(t, ImGuiKey_Enter);
}

// Each transfer's row text, for a failure's message.
std::string transfer_rows(testing::TestApp& t) {
  std::string out;
  for (auto& tr : t.app->files.transfers.transfers) {
    std::lock_guard lock(tr.progress->mutex);
    out += tr.name + ": " + files::transfer_status_text(tr, *tr.progress) + "\n";
  }
  return out;
}

bool transfers_done(testing::TestApp& t, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return t.frames_until(
      [&] {
        auto& list = t.app->files.transfers.transfers;
        if (list.size() < n) return false;
        for (auto& tr : list) {
          std::lock_guard lock(tr.progress->mutex);
          if (!std::holds_alternative<files::transfer_state::Done>(tr.progress->state) &&
              !std::holds_alternative<files::transfer_state::Exists>(tr.progress->state))
            return false;
        }
        return true;
      },
      limit);
}

// This computer's download folder, from the user's folder settings. The app
// works it out once for the whole process, so the first test to ask names
// it in settings of its own and every later test of the process downloads
// there too; it is removed when the process ends.
const fs::path& download_folder() {
  static const quorvel::testing::TempDir dir("files-downloads");
  static const fs::path folder = [] {
    const fs::path got = dir.path() / "got";
    fs::create_directories(dir.path() / "config");
    fs::create_directories(got);
    write_bytes(dir.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + got.string() + "\"\n");
    const testing::EnvFor config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    fs::path kept = files::init_downloads_folder();
    fs::create_directories(kept);
    return kept;
  }();
  return folder;
}

TEST(Files, APersonBrowsesTransfersAndChangesAMachinesFiles) {
  quorvel::testing::TempDir local;
  const quorvel::testing::TempDir machine_side("files-page");
  const fs::path& folder = machine_side.path();
  fs::create_directories(folder / "docs");
  const std::string big = random_text(3 * 1024 * 1024 + 17, 5);
  write_bytes(folder / "big.bin", big);
  ::chmod((folder / "big.bin").c_str(), 0751);
  write_bytes(folder / "a.txt", "hello\n");
  write_bytes(folder / ".hidden", "x");
  const fs::path& downloads = download_folder();

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] {
    auto it = t.app->files.panes.find(id);
    return it != t.app->files.panes.end() && it->second.view.has_value();
  })) << s.machine->err();
  EXPECT_EQ(t.app->page, Page::files);
  auto& pane = t.app->files.panes.at(id);
  EXPECT_NE(pane.path, "~") << "the agent's home folder by its real path";

  go_to_typed(t, folder.string());
  ASSERT_TRUE(t.frames_until([&] { return pane.path == folder.string() && pane.view && !pane.new_folder; }))
      << pane.path;
  EXPECT_EQ(rows(pane), (std::vector<std::string>{"docs", "a.txt", "big.bin"}));
  EXPECT_TRUE(t.ui.shows("3 items"));
  EXPECT_EQ(pane.back.size(), 1u) << "the home folder is history";

  // Sorted by size (largest first), then the filter typed on the list.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Size"));
  EXPECT_EQ(rows(pane), (std::vector<std::string>{"docs", "big.bin", "a.txt"}));
  t.ui.type_text("BIG");
  t.frame();
  t.frame();
  EXPECT_EQ(pane.filter, "BIG");
  EXPECT_EQ(rows(pane), std::vector<std::string>{"big.bin"});
  ASSERT_TRUE(pane.view->cursor);
  EXPECT_TRUE(t.ui.shows("1 selected \u00b7 3.1 MB"));
  page_key(t, SDLK_ESCAPE);
  EXPECT_EQ(rows(pane).size(), 3u);

  // Download: no file chooser here, so the file goes to the download folder.
  ASSERT_TRUE(t.ui.click_on(*t.app, "big.bin"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Download"));
  ASSERT_TRUE(transfers_done(t, 1));
  EXPECT_TRUE(bytes_of(downloads / "big.bin") == big) << "the download's bytes";
  EXPECT_FALSE(fs::exists(downloads / "big.bin.qvpart"));
  EXPECT_EQ(mode_of(downloads / "big.bin"), 0751 & ~file_mode_mask()) << "its mode, as a copy keeps it";
  bool told = false;
  for (const auto& toast : t.app->state.toasts)
    told = told || toast.text.find("The download goes to " + downloads.string()) != std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_TRUE(t.ui.shows("3.1 MB")) << "the panel's row of the finished download";
  EXPECT_FALSE(t.ui.shows("resumed at")) << "a download that began at its start";

  // Files dragged over the page: what a drop would do, and why it cannot
  // while the folder is still being opened.
  set_files_dragged_over(1);
  t.frame();
  EXPECT_TRUE(t.ui.shows("Drop to upload 1 file to nas"));
  pane.new_folder = true;
  set_files_dragged_over(2);
  t.frame();
  EXPECT_TRUE(t.ui.shows("Files cannot be uploaded here"));
  EXPECT_TRUE(t.ui.shows("Open a folder to upload to first"));
  EXPECT_FALSE(t.ui.shows("Drop to upload"));
  pane.new_folder = false;
  set_files_dragged_over(0);
  t.frame();
  EXPECT_FALSE(t.ui.shows("Files cannot be uploaded here"));

  // Upload by dropping a local file; the folder on screen shows it.
  const std::string up = random_text(700 * 1024, 9);
  write_bytes(local.path() / "up.bin", up);
  ::chmod((local.path() / "up.bin").c_str(), 0750);
  t.ui.input({.kind = InputEvent::Kind::drop, .text = (local.path() / "up.bin").string()});
  ASSERT_TRUE(transfers_done(t, 2));
  EXPECT_TRUE(bytes_of(folder / "up.bin") == up) << "the upload's bytes";
  EXPECT_EQ(mode_of(folder / "up.bin"), 0750u);
  ASSERT_TRUE(t.frames_until([&] { return rows(pane).size() == 4; }));
  // A folder among dropped paths is left out, and said so.
  fs::create_directories(local.path() / "a folder");
  t.ui.input({.kind = InputEvent::Kind::drop, .text = (local.path() / "a folder").string()});
  t.frame();
  bool left_out = false;
  for (const auto& toast : t.app->state.toasts)
    left_out = left_out || toast.text == "\u201ca folder\u201d is a folder. Only files can be transferred.";
  EXPECT_TRUE(left_out);
  EXPECT_EQ(t.app->files.transfers.transfers.size(), 2u);
  // The same name again asks; keeping both numbers the new one.
  t.ui.input({.kind = InputEvent::Kind::drop, .text = (local.path() / "up.bin").string()});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("This file already exists"); }, std::chrono::seconds(60)));
  EXPECT_TRUE(t.ui.shows("up.bin"));
  EXPECT_TRUE(t.ui.shows("is already in " + folder.string() + " on nas."));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep both"));
  ASSERT_TRUE(transfers_done(t, 3));
  EXPECT_TRUE(bytes_of(folder / "up (2).bin") == up) << "the second upload's bytes";

  // A new folder, renamed, then deleted.
  ASSERT_TRUE(t.ui.click_on(*t.app, "New folder (Ctrl+Shift+N)"));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Create"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog && fs::is_directory(folder / "New folder"); }));
  ASSERT_TRUE(t.frames_until(
      [&] { return pane.view && pane.view->cursor && pane.view->entries[*pane.view->cursor].name == "New folder"; }));
  page_key(t, SDLK_F2);
  ASSERT_TRUE(t.ui.shows("Rename \u201cNew folder\u201d"));
  for (int i = 0; i < 10; ++i) field_key(t, ImGuiKey_Backspace);
  // A name the machine refuses (a file made there since the listing): the
  // field has the keyboard again to mend the name.
  write_bytes(folder / "taken", "x");
  t.ui.type_text("taken");
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Rename"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.change_dialog && t.app->files.change_dialog->problem; }));
  settle(t);
  for (int i = 0; i < 5; ++i) field_key(t, ImGuiKey_Backspace);
  t.ui.type_text("renamed");
  settle(t);
  ASSERT_TRUE(t.app->files.change_dialog);
  EXPECT_EQ(t.app->files.change_dialog->draft, "renamed") << "the field lost the keyboard after the refusal";
  fs::remove(folder / "taken");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Rename"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog && fs::is_directory(folder / "renamed"); }));
  ASSERT_TRUE(t.frames_until(
      [&] { return pane.view && pane.view->cursor && pane.view->entries[*pane.view->cursor].name == "renamed"; }));
  page_key(t, SDLK_DELETE);
  ASSERT_TRUE(t.ui.shows("Delete \u201crenamed\u201d?"));
  EXPECT_TRUE(t.ui.shows("Everything in this folder is deleted too."));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Delete"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog && !fs::exists(folder / "renamed"); }));
  ASSERT_TRUE(t.frames_until([&] { return rows(pane).size() == 5; }));

  // A text file opens in the editor; a change is saved whole; a file of
  // other bytes is refused with the offer to download it.
  write_bytes(folder / "notes.md", "# Notes\r\nfirst\r\n");
  write_bytes(folder / "blob.txt", std::string("a\0b", 3));
  write_bytes(folder / "big.txt", std::string(files::editor_limit_bytes + 1, 'x'));
  page_key(t, SDLK_F5);
  ASSERT_TRUE(t.frames_until([&] { return rows(pane).size() == 8 && !pane.job; }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "notes.md"));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.app->files.editor);
  auto& editor = *t.app->files.editor;
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->loaded; }));
  EXPECT_EQ(editor.buffer, "# Notes\nfirst\n");
  EXPECT_TRUE(editor.crlf);
  t.frame();
  EXPECT_TRUE(t.ui.shows(folder.string() + "/notes.md on nas"));
  // A Markdown file opens rendered; Edit shows its text.
  ASSERT_TRUE(editor.preview);
  EXPECT_EQ(editor.preview->size(), 2u) << "the heading and the paragraph";
  EXPECT_TRUE(t.ui.shows("Notes")) << "the heading, drawn";
  // The header lays its new buttons out by the widths of the frame before.
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Edit"));
  t.frame();
  EXPECT_FALSE(editor.preview);
  // To the empty last line.
  field_key(t, ImGuiKey_DownArrow);
  field_key(t, ImGuiKey_DownArrow);
  t.ui.type_text("more");
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Not saved yet"));
  page_key(t, SDLK_s, true);
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && !t.app->files.editor->save_job; }));
  EXPECT_EQ(bytes_of(folder / "notes.md"), "# Notes\r\nfirst\r\nmore");
  EXPECT_FALSE(editor.changed());
  ASSERT_TRUE(t.ui.click_on(*t.app, "Preview"));
  t.frame();
  EXPECT_TRUE(t.ui.shows("Notes")) << "the heading, drawn";
  ASSERT_TRUE(editor.preview);
  ASSERT_EQ(editor.preview->size(), 2u) << "the heading and the paragraph";
  EXPECT_TRUE(t.ui.shows("first"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Edit"));
  t.frame();
  // Changed on the machine meanwhile: saving asks before it replaces.
  write_bytes(folder / "notes.md", "theirs\n");
  t.ui.type_text("!");
  t.frame();
  page_key(t, SDLK_s, true);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("The file was changed in the meantime"); }));
  EXPECT_EQ(bytes_of(folder / "notes.md"), "theirs\n");
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Replace it with mine"));
  ASSERT_TRUE(t.frames_until([&] { return bytes_of(folder / "notes.md") == "# Notes\r\nfirst\r\nmore!"; }));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.editor->save_job; }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Back to files"));
  EXPECT_FALSE(t.app->files.editor);
  // The editor opens on what it cannot show, to say why.
  const auto refused_open = [&](const std::string& name, const std::string& why) {
    ASSERT_TRUE(t.frames_until([&] { return !pane.job; }));
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, name));
    page_key(t, SDLK_RETURN);
    ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->failed; })) << name;
    t.frame();
    EXPECT_TRUE(t.ui.shows(why)) << name;
    EXPECT_TRUE(t.ui.shows("Download\u2026")) << name;
  };
  refused_open("blob.txt", "This file does not hold text");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Back to files"));
  // A text file too large for the editor says so before it is downloaded.
  const std::size_t transfers = t.app->files.transfers.transfers.size();
  refused_open("big.txt", "This file is too large to open here");
  EXPECT_TRUE(t.ui.shows("Quorvel opens files of up to 1.0 MB. Download it to open it elsewhere."));
  EXPECT_FALSE(t.app->files.download_chooser);
  EXPECT_EQ(t.app->files.transfers.transfers.size(), transfers);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Download\u2026"));
  EXPECT_FALSE(t.app->files.editor);
  ASSERT_TRUE(transfers_done(t, transfers + 1)) << "the download";
  EXPECT_EQ(bytes_of(downloads / "big.txt").size(), files::editor_limit_bytes + 1);

  // Up selects the folder we came from; a folder that is not there is the
  // machine's refusal, told in the page's words.
  go_to_typed(t, folder.string() + "/docs");
  ASSERT_TRUE(t.frames_until([&] { return pane.path == folder.string() + "/docs" && !pane.new_folder; }));
  page_key(t, SDLK_BACKSPACE);
  ASSERT_TRUE(t.frames_until([&] { return pane.path == folder.string() && !pane.new_folder && pane.view; }));
  ASSERT_TRUE(pane.view->cursor);
  EXPECT_EQ(pane.view->entries[*pane.view->cursor].name, "docs");
  go_to_typed(t, folder.string() + "/gone");
  ASSERT_TRUE(t.frames_until([&] { return pane.error.has_value() && !pane.new_folder; }));
  EXPECT_EQ(pane.error->title, "There is no folder " + folder.string() + "/gone");
  EXPECT_TRUE(t.ui.shows("It may have been moved or deleted on nas, or the path has a typo."));
  // The machine's own state folder, and a link into it: the machine's
  // reason, not a right that the administrator could give (the problem
  // offers no administrator).
  fs::create_directory_symlink(s.machine->device.state, folder / "into-state");
  const std::string reason =
      fs::canonical(s.machine->device.state).string() + " holds Quorvel's own keys and settings; it is not available here";
  for (const std::string& kept : {s.machine->device.state.string(), folder.string() + "/into-state"}) {
    go_to_typed(t, kept);
    ASSERT_TRUE(t.frames_until([&] { return pane.error.has_value() && !pane.new_folder && !pane.job; })) << kept;
    t.frame();
    EXPECT_EQ(pane.error->title, "Quorvel keeps its own keys and settings there") << kept;
    EXPECT_EQ(pane.error->remedy, files::Remedy::plain) << kept;
    EXPECT_TRUE(t.ui.shows(reason + ".")) << kept;
  }

  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// A secondary click on the widget labelled `text`, as a person opens its
// menu.
bool right_click_on(testing::TestApp& t, const std::string& text) {
  const DrawnItem* found = nullptr;
  for (const auto& item : drawn_items())
    if (item.clickable && item.label == text) found = &item;
  if (!found) return false;
  const DrawnItem target = *found;
  t.ui.move_mouse((target.min.x + target.max.x) / 2, (target.min.y + target.max.y) / 2);
  t.frame();
  ImGui::GetIO().MouseDown[1] = true;
  t.frame();
  ImGui::GetIO().MouseDown[1] = false;
  t.frame();
  settle(t);
  return true;
}

bool toasted(testing::TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

// The row menu and the list's menu lead where they say: a move into a
// folder browsed in the move dialog (the moved folders themselves not
// offered), links opened as what they point to, and the editor's question
// answered with Enter.
TEST(Files, MenusMoveLinksAndTheSaveQuestion) {
  const quorvel::testing::TempDir machine_side("files-menus");
  const fs::path& folder = machine_side.path();
  fs::create_directories(folder / "dest" / "inner");
  fs::create_directories(folder / "sub");
  write_bytes(folder / "a.txt", "a\n");
  write_bytes(folder / "b.txt", "b\n");
  write_bytes(folder / "notes.txt", "one\n");
  fs::create_directory_symlink(folder / "dest", folder / "to-dest");
  fs::create_symlink(folder / "notes.txt", folder / "to-notes");
  fs::create_symlink(folder / "nowhere", folder / "dangling");

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }))
      << s.machine->err();
  auto& pane = t.app->files.panes.at(id);
  go_to_typed(t, folder.string());
  auto idle = [&] { return pane.path == folder.string() && pane.view && !pane.new_folder && !pane.job; };
  ASSERT_TRUE(t.frames_until(idle)) << pane.path;
  t.frame();

  // A file's menu.
  ASSERT_TRUE(right_click_on(t, "a.txt"));
  for (const char* entry : {"Open", "Download\u2026", "Rename\u2026", "Move to\u2026", "Delete\u2026",
                            "New folder\u2026", "New text file\u2026", "Copy path"})
    EXPECT_TRUE(t.ui.shows(entry)) << entry;
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy path"));
  EXPECT_EQ(t.ui.clipboard, (folder / "a.txt").string());

  // One file moved into a folder chosen in the dialog.
  ASSERT_TRUE(right_click_on(t, "a.txt"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Move to\u2026"));
  ASSERT_TRUE(t.frames_until([&] {
    return t.ui.shows("Move \u201ca.txt\u201d to") && t.app->files.change_dialog->destination->view.has_value();
  }));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "dest"));
  auto& dest = *t.app->files.change_dialog->destination;
  ASSERT_TRUE(t.frames_until([&] { return dest.path == (folder / "dest").string() && dest.view && !dest.new_folder; }));
  settle(t);
  EXPECT_TRUE(t.ui.shows("inner"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Move here"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog && fs::exists(folder / "dest" / "a.txt"); }));
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
  ASSERT_TRUE(t.frames_until([&] { return idle() && rows(pane).size() == 7; })) << rows(pane).size();

  // A folder and a file: the folder moved is not offered as where to go.
  ASSERT_TRUE(t.ui.click_on(*t.app, "sub"));
  ImGui::GetIO().KeyCtrl = true;
  ASSERT_TRUE(t.ui.click_on(*t.app, "b.txt"));
  ImGui::GetIO().KeyCtrl = false;
  t.frame();
  ASSERT_EQ(pane.view->selected_files + pane.view->selected_folders, 2u);
  ASSERT_TRUE(right_click_on(t, "sub"));
  EXPECT_FALSE(t.ui.shows("Rename\u2026")) << "one name only";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Move to\u2026"));
  ASSERT_TRUE(t.frames_until([&] {
    return t.app->files.change_dialog && t.app->files.change_dialog->destination->view && t.ui.shows("Move 2 items to");
  }));
  settle(t);
  bool dest_offered = false;
  for (const auto& item : drawn_items())
    if (item.label == "dest" && item.clickable) dest_offered = true;
  EXPECT_TRUE(dest_offered);
  // The page's own row of sub is under the dialog and still drawn, so the
  // dialog's row is the one drawn last.
  const DrawnItem* last_sub = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == "sub") last_sub = &item;
  ASSERT_TRUE(last_sub);
  EXPECT_FALSE(last_sub->clickable) << "a folder cannot be moved into itself";
  // This dialog has a folder pane of its own: the first one is gone. The
  // folder typed below the one shown, Enter goes there.
  auto& second_dest = *t.app->files.change_dialog->destination;
  ASSERT_TRUE(t.ui.click_on(*t.app, "Folder"));
  t.frame();
  field_key(t, ImGuiKey_End);
  t.ui.type_text("/dest");
  t.frame();
  EXPECT_EQ(second_dest.path, folder.string()) << "only Enter goes there";
  field_key(t, ImGuiKey_Enter);
  ASSERT_TRUE(t.frames_until(
      [&] { return second_dest.path == (folder / "dest").string() && second_dest.view && !second_dest.new_folder; }));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Move here"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog && fs::is_directory(folder / "dest" / "sub"); }));
  EXPECT_TRUE(fs::exists(folder / "dest" / "b.txt"));
  ASSERT_TRUE(t.frames_until([&] { return idle() && rows(pane).size() == 5; })) << rows(pane).size();

  // The background's menu, below the last row.
  const auto background_menu = [&] {
    const DrawnItem* last_row = nullptr;
    for (const auto& item : drawn_items())
      if (item.label == "to-notes") last_row = &item;
    if (!last_row) return false;
    const float x = (last_row->min.x + last_row->max.x) / 2, y = last_row->max.y + 60;
    t.ui.move_mouse(x, y);
    t.frame();
    ImGui::GetIO().MouseDown[1] = true;
    t.frame();
    ImGui::GetIO().MouseDown[1] = false;
    t.frame();
    settle(t);
    return true;
  };
  ASSERT_TRUE(background_menu());
  EXPECT_TRUE(t.ui.shows("Refresh"));
  EXPECT_TRUE(t.ui.shows("Upload\u2026"));
  EXPECT_FALSE(t.ui.shows("Copy path"));
  EXPECT_EQ(pane.view->selected_files + pane.view->selected_folders, 0u) << "a click beside the rows";
  ASSERT_TRUE(t.ui.click_on(*t.app, "New text file\u2026"));
  settle(t);
  EXPECT_TRUE(t.ui.shows("New text file"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Cancel"));
  settle(t);
  EXPECT_FALSE(t.app->files.change_dialog);

  // A new text file, made, opens in the editor to be written: a Markdown
  // one too, as text rather than its preview.
  ASSERT_TRUE(background_menu());
  ASSERT_TRUE(t.ui.click_on(*t.app, "New text file\u2026"));
  settle(t);
  t.ui.type_text("draft");
  settle(t);
  ASSERT_TRUE(t.app->files.change_dialog);
  EXPECT_EQ(t.app->files.change_dialog->draft, "draft.txt") << "the name's stem is typed over";
  field_key(t, ImGuiKey_End);
  for (int i = 0; i < 3; ++i) field_key(t, ImGuiKey_Backspace);
  t.ui.type_text("md");
  settle(t);
  EXPECT_EQ(t.app->files.change_dialog->draft, "draft.md");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Create"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog; }));
  EXPECT_TRUE(fs::exists(folder / "draft.md"));
  ASSERT_TRUE(t.app->files.editor) << "the new file is not open in the editor";
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->loaded; }));
  EXPECT_EQ(t.app->files.editor->path, (folder / "draft.md").string());
  EXPECT_EQ(t.app->files.editor->buffer, "");
  EXPECT_FALSE(t.app->files.editor->preview);
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Back to files"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.editor; }));
  settle(t);

  // A link to a folder opens the folder; one to nothing says so.
  ASSERT_TRUE(t.ui.click_on(*t.app, "to-dest"));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.frames_until([&] {
    return pane.view && !pane.new_folder && rows(pane) == std::vector<std::string>{"inner", "sub", "a.txt", "b.txt"};
  })) << pane.path;
  t.ui.input({.kind = InputEvent::Kind::key, .key = SDLK_LEFT, .pressed = true, .alt = true});
  t.frame();
  ASSERT_TRUE(t.frames_until(idle)) << pane.path;
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "dangling"));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.open_path_check.has_value(); }));
  t.frame();
  bool told = false;
  for (const auto& toast : t.app->state.toasts)
    told = told || toast.text.starts_with("This link points to something that does not exist. ");
  EXPECT_TRUE(told);

  // A link to a text file opens it in the editor; leaving with a change
  // asks, and Enter saves.
  ASSERT_TRUE(t.ui.click_on(*t.app, "to-notes"));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->loaded; }));
  EXPECT_EQ(t.app->files.editor->buffer, "one\n");
  t.frame();
  t.ui.type_text("zero ");
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Back to files"));
  settle(t);
  ASSERT_TRUE(t.ui.shows("Save your changes to \u201cto-notes\u201d?"));
  field_key(t, ImGuiKey_Enter);
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.editor; }));
  EXPECT_EQ(bytes_of(folder / "notes.txt"), "zero one\n");
  EXPECT_TRUE(fs::is_symlink(folder / "to-notes")) << "saved through the link";

  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// The delete dialog says that nothing goes to the Trash and names at most
// five of the items; the keyboard starts on Cancel, so that Enter deletes
// nothing and Space closes the dialog, and only the Delete button deletes.
TEST(Files, TheDeleteDialogNamesFiveItemsAndStartsOnCancel) {
  const quorvel::testing::TempDir machine_side("files-delete");
  const fs::path& folder = machine_side.path();
  fs::create_directories(folder / "g");
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}) write_bytes(folder / name, "x\n");

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }))
      << s.machine->err();
  auto& pane = t.app->files.panes.at(id);
  go_to_typed(t, folder.string());
  ASSERT_TRUE(t.frames_until([&] { return pane.path == folder.string() && pane.view && !pane.new_folder; }));
  t.frame();
  ASSERT_EQ(rows(pane), (std::vector<std::string>{"g", "a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}));
  const auto ask = [&] {
    page_key(t, SDLK_a, true);
    page_key(t, SDLK_DELETE);
    if (!t.frames_until([&] { return t.ui.shows("Delete 7 items?"); })) return false;
    settle(t);
    return true;
  };
  ASSERT_TRUE(ask());
  EXPECT_TRUE(
      t.ui.shows("It is deleted from nas for good. It does not go to the Trash or Recycle Bin. Everything in "
                 "the selected folders is deleted too."));
  EXPECT_TRUE(t.ui.shows("g, a.txt, b.txt, c.txt, d.txt and 2 more"));
  field_key(t, ImGuiKey_Enter);
  settle(t);
  EXPECT_TRUE(t.app->files.change_dialog) << "Enter answered the dialog";
  field_key(t, ImGuiKey_Space);
  settle(t);
  EXPECT_FALSE(t.app->files.change_dialog) << "Space did not press Cancel";
  EXPECT_EQ(rows(pane).size(), 7u);

  ASSERT_TRUE(ask());
  ASSERT_TRUE(t.ui.click_on(*t.app, "Delete"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog && fs::is_empty(folder); }));
  EXPECT_EQ(s.stop(), 0);
}

// The machine's files opened on the page at `folder`, listed; none when
// they did not open.
files::FolderPane* open_machine_folder(ServedApp& s, const fs::path& folder) {
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  if (!t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }))
    return nullptr;
  auto& pane = t.app->files.panes.at(id);
  go_to_typed(t, folder.string());
  if (!t.frames_until([&] { return pane.path == folder.string() && pane.view && !pane.new_folder; })) return nullptr;
  t.frame();
  return &pane;
}

// A rename whose job is still under way while the person types the old
// name back into the field: once the machine has renamed the item, the
// list selects it under the name it has now.
TEST(Files, TheOldNameTypedBackWhileARenameRunsLeavesTheRenamedItemSelected) {
  const quorvel::testing::TempDir machine_side("files-rename-back");
  const fs::path& folder = machine_side.path();
  write_bytes(folder / "old.txt", "x\n");
  write_bytes(folder / "other.txt", "y\n");

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto* opened = open_machine_folder(s, folder);
  ASSERT_TRUE(opened) << s.machine->err();
  auto& pane = *opened;
  ASSERT_TRUE(t.ui.click_on(*t.app, "old.txt"));
  page_key(t, SDLK_F2);
  settle(t);
  ASSERT_TRUE(t.ui.shows("Rename \u201cold.txt\u201d"));
  t.ui.type_text("new");
  settle(t);
  ASSERT_EQ(t.app->files.change_dialog->draft, "new.txt");
  // Held still, the machine leaves the rename under way.
  s.machine->program->signal(SIGSTOP);
  field_key(t, ImGuiKey_Enter);
  ASSERT_TRUE(t.app->files.change_dialog && t.app->files.change_dialog->job) << "no rename under way";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Name"));
  t.frame();
  field_key(t, ImGuiKey_End);
  for (int i = 0; i < 7; ++i) field_key(t, ImGuiKey_Backspace);
  t.ui.type_text("old.txt");
  settle(t);
  const bool typed = t.app->files.change_dialog && t.app->files.change_dialog->draft == "old.txt";
  s.machine->program->signal(SIGCONT);
  ASSERT_TRUE(typed) << "the old name was not typed back";
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.change_dialog && fs::exists(folder / "new.txt"); }));
  EXPECT_TRUE(t.frames_until(
      [&] {
        return !pane.job && pane.view && pane.view->cursor && pane.view->entries[*pane.view->cursor].name == "new.txt";
      },
      std::chrono::seconds(10)))
      << (pane.view && pane.view->cursor ? pane.view->entries[*pane.view->cursor].name : std::string("nothing"))
      << " selected";
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// A tmpfs of the test at `path`, unmounted at the end (needs root).
struct SmallDisk {
  fs::path path;
  explicit SmallDisk(fs::path at, const char* options) : path(std::move(at)) {
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0)
      throw std::runtime_error(std::string("mounting a tmpfs: ") + std::strerror(errno));
  }
  ~SmallDisk() { ::umount2(path.c_str(), MNT_DETACH); }
};

// An upload that the machine cannot store, its disk being full, ends at
// once with the machine's reason and says where the part that arrived is
// kept; one the person cancels keeps its part too. Either row's remove
// deletes that part on the machine, so that its disk has the room again.
TEST(Files, AnUploadThatEndsPartWayKeepsItsPartUntilItsRowGoes) {
  quorvel::testing::TempDir local;
  const quorvel::testing::TempDir machine_side("files-part");
  SmallDisk disk(machine_side.path() / "small", "size=1m");
  fs::create_directories(machine_side.path() / "roomy");
  write_marked_file(local.path() / "big.bin", 4u << 20, 71);
  write_marked_file(local.path() / "huge.bin", 256u << 20, 72);

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto* opened = open_machine_folder(s, disk.path);
  ASSERT_TRUE(opened) << s.machine->err();
  auto& pane = *opened;
  struct Case {
    const char* what;
    fs::path folder, file;
    bool cancel;
  };
  const Case cases[] = {
      {"disk full", disk.path, local.path() / "big.bin", false},
      {"cancelled", machine_side.path() / "roomy", local.path() / "huge.bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    go_to_typed(t, c.folder.string());
    ASSERT_TRUE(t.frames_until([&] { return pane.path == c.folder.string() && pane.view && !pane.new_folder; }));
    t.ui.input({.kind = InputEvent::Kind::drop, .text = c.file.string()});
    t.frame();
    ASSERT_FALSE(t.app->files.transfers.transfers.empty());
    const auto progress = t.app->files.transfers.transfers.back().progress;
    const fs::path part = c.folder / (c.file.filename().string() + ".qvpart");
    auto state_of = [&]() {
      std::lock_guard lock(progress->mutex);
      return progress->state;
    };
    if (c.cancel) {
      // Held still from its first MiB on, so that the upload cannot end
      // before the click.
      std::atomic<bool> held = false;
      std::thread holder([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
          {
            std::lock_guard lock(progress->mutex);
            if (progress->bytes_done > (1u << 20)) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        s.machine->program->signal(SIGSTOP);
        held = true;
      });
      const bool stopped = t.frames_until([&] { return held.load(); }, std::chrono::seconds(70));
      holder.join();
      t.frame();
      const bool running = std::holds_alternative<files::transfer_state::Running>(state_of());
      const std::size_t logged = s.machine->err().size();
      const bool clicked = stopped && running && t.ui.click_on(*t.app, "Cancel");
      t.frame();
      s.machine->program->signal(SIGCONT);
      ASSERT_TRUE(clicked) << transfer_rows(t);
      ASSERT_TRUE(std::holds_alternative<files::transfer_state::Cancelled>(state_of())) << transfer_rows(t);
      ASSERT_TRUE(testing::eventually(
          [&] { return s.machine->err().find("upload interrupted; partial kept", logged) != std::string::npos; }))
          << s.machine->err();
    } else {
      bool tried_again = false;
      ASSERT_TRUE(t.frames_until([&] {
        const auto st = state_of();
        tried_again = tried_again || std::holds_alternative<files::transfer_state::Retrying>(st);
        return std::holds_alternative<files::transfer_state::Failed>(st) ||
               std::holds_alternative<files::transfer_state::Done>(st);
      }, std::chrono::seconds(30))) << transfer_rows(t);
      EXPECT_FALSE(tried_again) << "a full disk is no machine that does not answer";
      const auto ended = state_of();
      const auto* failed = std::get_if<files::transfer_state::Failed>(&ended);
      ASSERT_TRUE(failed) << transfer_rows(t);
      EXPECT_NE(failed->message.find("No space left on device"), std::string::npos) << failed->message;
      EXPECT_NE(failed->message.find("kept in " + part.string()), std::string::npos) << failed->message;
      t.frame();
      EXPECT_TRUE(t.ui.shows(failed->message.substr(0, 20)));
    }
    EXPECT_TRUE(fs::exists(part));
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, "Remove, and delete the unfinished file on nas")) << transfer_rows(t);
    EXPECT_TRUE(t.frames_until([&] { return !fs::exists(part); })) << "the part is still on the machine";
    EXPECT_TRUE(t.app->files.transfers.transfers.empty());
  }
  const std::string log = s.machine->err();
  std::size_t told = 0;
  for (auto at = log.find("No space left on device"); at != std::string::npos;
       at = log.find("No space left on device", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << log;
  fs::remove_all(machine_side.path() / "roomy");
  EXPECT_EQ(s.stop(), 0);
}

// An admin removes a machine while a copy to it waits for an answer: the
// removal says that the copy stops; once the machine has left the network
// its folder leaves the Files page, and so does anything to download or
// upload there, and the copy has stopped.
TEST(Files, AMachineRemovedFromTheNetworkTakesItsFolderAndItsCopies) {
  quorvel::testing::TempDir local;
  const quorvel::testing::TempDir machine_side("files-removed");
  const fs::path& folder = machine_side.path();
  write_bytes(folder / "a.txt", "theirs\n");
  write_bytes(local.path() / "a.txt", "mine\n");

  ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  ASSERT_TRUE(open_machine_folder(s, folder)) << s.machine->err();
  ASSERT_TRUE(t.ui.click_on(*t.app, "a.txt"));
  t.frame();
  ASSERT_TRUE(t.ui.shows("Download"));
  // The copy meets the machine's file and waits for the person's answer,
  // which she puts off.
  t.ui.input({.kind = InputEvent::Kind::drop, .text = (local.path() / "a.txt").string()});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("This file already exists"); }, std::chrono::seconds(60)));
  settle(t);
  field_key(t, ImGuiKey_Escape);
  settle(t);
  ASSERT_FALSE(t.ui.shows("This file already exists"));
  ASSERT_EQ(files::unfinished_transfers(t.app->files), 1u);

  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Details of nas"); }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Details of nas"));
  ASSERT_TRUE(t.frames_until([&] { return testing::details_are_whole(t); }));
  // The remove button ends the dialog: turned all the way down.
  t.ui.wheel(*t.app, 640, 400, -40);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove machine"));
  settle(t);
  EXPECT_TRUE(t.ui.shows("Nobody in the network can reach it afterwards."));
  EXPECT_TRUE(t.ui.shows("1 file is still being copied to or from it. The copy stops."));
  ASSERT_TRUE(testing::scroll_into_view(t, "Yes, remove it", 0.95f));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Yes, remove it"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.machines.empty(); }));

  t.app->state.events.push_back(app_event::OpenPage{Page::files});
  settle(t);
  EXPECT_FALSE(t.app->files.panes.contains(id)) << "the removed machine's folder is still there";
  EXPECT_FALSE(t.ui.shows("Download"));
  EXPECT_EQ(files::unfinished_transfers(t.app->files), 0u) << transfer_rows(t);
  // Its row says why it stopped, and offers only to take it off the list: a
  // retry could only be refused by a machine that no longer knows this device.
  EXPECT_TRUE(t.ui.shows("Stopped: nas left the network")) << transfer_rows(t);
  const auto offered = [](const std::string& label) {
    for (const auto& item : drawn_items())
      if (item.clickable && item.label == label) return true;
    return false;
  };
  EXPECT_FALSE(offered("Retry"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove from this list"));
  settle(t);
  EXPECT_TRUE(t.app->files.transfers.transfers.empty()) << transfer_rows(t);
  EXPECT_EQ(bytes_of(folder / "a.txt"), "theirs\n");
  EXPECT_EQ(s.stop(), 0);
}

files::transfer_state::Failed* failed_state(files::Transfer& transfer) {
  std::lock_guard lock(transfer.progress->mutex);
  return std::get_if<files::transfer_state::Failed>(&transfer.progress->state);
}

// The machine runs as an account that sudo asks for its password: the file
// only root may read is refused, then read as administrator after a wrong
// password was refused with the machine's text.
TEST(Files, AdministratorModeReadsARootOnlyFileAfterThePassword) {
  using daemon::testing::Account;
  daemon::testing::Secret secret;
  Account admin(daemon::testing::unique("fadm"), "fadm-secret-1");
  daemon::testing::Sudoers sudoers(admin.name + " ALL=(root) ALL\n");
  const fs::path& downloads = download_folder();
  testing::ServedOptions options;
  options.launcher = admin.launcher();
  options.prepare = [&](const fs::path& state) {
    // The account reaches its state folder and owns it.
    ::chmod(state.parent_path().c_str(), 0711);
    (void)run_command(
        Command{"chown", {"-R", std::to_string(admin.uid) + ":" + std::to_string(admin.gid), state.string()}});
  };
  ServedApp s(options);
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }))
      << s.machine->err();
  auto& pane = t.app->files.panes.at(id);
  go_to_typed(t, secret.dir.string());
  ASSERT_TRUE(t.frames_until([&] { return pane.path == secret.dir.string() && pane.view && !pane.new_folder; }));
  ASSERT_EQ(rows(pane), std::vector<std::string>{"only-root"});

  // Not as administrator: the machine's account may not read it.
  ASSERT_TRUE(t.ui.click_on(*t.app, "only-root"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Download"));
  ASSERT_TRUE(t.frames_until(
      [&] {
        auto& list = t.app->files.transfers.transfers;
        return !list.empty() && failed_state(list.front());
      },
      std::chrono::seconds(60)));
  // The state changes on the transfer's own thread: the frame after it draws
  // the row's text.
  EXPECT_TRUE(t.frames_until([&] {
    return t.ui.shows(
        "The system account Quorvel uses on nas may not read this file. Open the folder as "
        "administrator, then retry.");
  }));

  // As administrator: the machine asks for the password.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open as administrator"));
  ASSERT_TRUE(
      t.frames_until([&] { return t.app->files.admin_prompt.has_value() && !pane.job; }, std::chrono::seconds(60)));
  settle(t);
  EXPECT_TRUE(t.ui.shows("Administrator on nas"));
  EXPECT_FALSE(t.ui.shows("did not accept"));
  EXPECT_FALSE(pane.target.admin_password) << "back to normal while it asks";
  t.ui.type_text("not-the-password");
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Continue"));
  EXPECT_FALSE(t.app->files.admin_prompt);
  ASSERT_TRUE(
      t.frames_until([&] { return t.app->files.admin_prompt.has_value() && !pane.job; }, std::chrono::seconds(60)));
  settle(t);
  EXPECT_TRUE(t.ui.shows("nas did not accept that password."));
  EXPECT_TRUE(t.app->files.admin_prompt->draft.empty()) << "a refused password is not kept";
  t.ui.type_text("fadm-secret-1");
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Continue"));
  ASSERT_TRUE(t.frames_until([&] { return !pane.job && pane.view && !pane.new_folder; }, std::chrono::seconds(60)));
  EXPECT_FALSE(t.app->files.admin_prompt);
  ASSERT_TRUE(pane.target.admin_password);
  t.frame();
  EXPECT_TRUE(t.ui.shows("Stop being administrator"));

  // The failed download goes again, now as administrator.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Retry"));
  ASSERT_TRUE(transfers_done(t, 1));
  EXPECT_EQ(bytes_of(downloads / "only-root"), "for root's eyes");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Stop being administrator"));
  EXPECT_FALSE(pane.target.admin_password);
  EXPECT_FALSE(t.app->files.transfers.transfers.front().target.admin_password);
  EXPECT_EQ(s.stop(), 0);
}

// The machine's program ends in the middle of a download and is started
// again: the row says it is trying again, then the download goes on from
// the bytes it had and arrives whole. Removing a stopped download deletes
// its unfinished file.
TEST(Files, ADownloadCutMidwayGoesOnFromWhereItStopped) {
  const fs::path& downloads = download_folder();
  const quorvel::testing::TempDir machine_side("files-cut");
  const fs::path& folder = machine_side.path();
  fs::create_directories(folder);
  // Mostly a hole, so that it is quick to make; marked along its length so
  // that bytes in the wrong place change its hash.
  constexpr std::uintmax_t size = 768ull << 20;
  { std::ofstream out(folder / "big.img", std::ios::binary); }
  fs::resize_file(folder / "big.img", size);
  {
    std::fstream out(folder / "big.img", std::ios::binary | std::ios::in | std::ios::out);
    for (std::uintmax_t at = 0; at < size; at += 7ull << 20) {
      out.seekp(static_cast<std::streamoff>(at));
      out << random_text(4096, static_cast<unsigned>(at >> 20));
    }
  }

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }));
  auto& pane = t.app->files.panes.at(id);
  go_to_typed(t, folder.string());
  ASSERT_TRUE(t.frames_until([&] { return pane.path == folder.string() && pane.view && !pane.new_folder; }));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "big.img"));
  t.frame();
  ASSERT_TRUE(pane.view->selected_files == 1) << rows(pane).size();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Download"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.transfers.transfers.empty(); }));
  auto progress = t.app->files.transfers.transfers.front().progress;
  auto done_bytes = [&] {
    std::lock_guard lock(progress->mutex);
    return progress->bytes_done;
  };
  // The cut comes from beside the window, as soon as bytes arrive: the
  // window's frames are far slower than the pieces.
  std::atomic<bool> cut = false;
  std::thread cutter([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done_bytes() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.machine->program->signal(SIGKILL);
    cut = true;
  });
  ASSERT_TRUE(t.frames_until([&] { return cut.load(); }, std::chrono::seconds(70)));
  cutter.join();
  const std::uint64_t at_cut = done_bytes();
  ASSERT_GT(at_cut, 0u);
  ASSERT_LT(at_cut, size) << "the download ended before the cut";
  ASSERT_TRUE(testing::eventually([&] { return !s.machine->program->running(); }));
  (void)s.machine->program->wait();
  EXPECT_TRUE(fs::exists(mesh::partial_file_path(downloads / "big.img")));
  s.machine->start_again();
  ASSERT_TRUE(t.frames_until(
      [&] {
        std::lock_guard lock(progress->mutex);
        return std::holds_alternative<files::transfer_state::Retrying>(progress->state) ||
               std::holds_alternative<files::transfer_state::Failed>(progress->state) ||
               std::holds_alternative<files::transfer_state::Done>(progress->state);
      },
      std::chrono::seconds(90)));
  t.frame();
  {
    std::lock_guard lock(progress->mutex);
    auto* failed = std::get_if<files::transfer_state::Failed>(&progress->state);
    ASSERT_FALSE(failed) << failed->message << " / " << failed->detail;
  }
  EXPECT_TRUE(t.ui.shows("nas is not answering, trying again (attempt "));
  ASSERT_TRUE(t.frames_until(
      [&] {
        std::lock_guard lock(progress->mutex);
        return std::holds_alternative<files::transfer_state::Done>(progress->state) ||
               std::holds_alternative<files::transfer_state::Failed>(progress->state);
      },
      std::chrono::seconds(120)));
  {
    std::lock_guard lock(progress->mutex);
    auto* failed = std::get_if<files::transfer_state::Failed>(&progress->state);
    ASSERT_FALSE(failed) << failed->message << " / " << failed->detail;
    EXPECT_GT(progress->resumed_at, 0u) << "went on from the partial file";
  }
  t.frame();
  EXPECT_TRUE(t.ui.shows("resumed at"));
  EXPECT_TRUE(bytes_of(downloads / "big.img") == bytes_of(folder / "big.img")) << "the bytes that arrived";
  EXPECT_FALSE(fs::exists(mesh::partial_file_path(downloads / "big.img")));

  // A second download stopped part way: its row offers to delete what
  // arrived, and removing it does.
  fs::remove(downloads / "big.img");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove from this list"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.transfers.transfers.empty(); }))
      << t.app->files.transfers.transfers.size();
  ASSERT_TRUE(t.frames_until([&] { return pane.view && !pane.new_folder; }));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "big.img"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Download"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->files.transfers.transfers.empty(); }));
  progress = t.app->files.transfers.transfers.front().progress;
  // The machine is held still once bytes arrive, from beside the window as
  // above: a click takes frames, and a loaded computer may finish the rest
  // meanwhile, so that the click meets a row that has no "Cancel" any more.
  std::atomic<bool> held = false;
  std::thread holder([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done_bytes() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.machine->program->signal(SIGSTOP);
    held = true;
  });
  ASSERT_TRUE(t.frames_until([&] { return held.load(); }, std::chrono::seconds(70)));
  holder.join();
  ASSERT_GT(done_bytes(), 0u);
  const bool clicked = t.ui.click_on(*t.app, "Cancel");
  const bool cancelled = t.frames_until([&] {
    std::lock_guard lock(progress->mutex);
    return std::holds_alternative<files::transfer_state::Cancelled>(progress->state);
  });
  s.machine->program->signal(SIGCONT);
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(cancelled);
  t.frame();
  EXPECT_TRUE(fs::exists(mesh::partial_file_path(downloads / "big.img"))) << "kept for a retry";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove, and delete the unfinished file"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.transfers.transfers.empty(); }));
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(mesh::partial_file_path(downloads / "big.img")); }));
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// The machine held still for a moment, as a busy or sleeping machine is,
// at the start of an upload and of a download and twice more on their way:
// each goes on by itself and arrives whole.
TEST(Files, TransfersGoOnWhenTheMachineIsHeldStillOnTheirWay) {
  quorvel::testing::TempDir local;
  const quorvel::testing::TempDir machine_side("files-held");
  const fs::path& folder = machine_side.path();
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uintmax_t size = 64ull << 20;
#else
  constexpr std::uintmax_t size = 256ull << 20;
#endif
  write_marked_file(local.path() / "up.bin", size, 41);
  write_marked_file(folder / "down.bin", size, 42);
  const auto up = hash_of(local.path() / "up.bin"), down = hash_of(folder / "down.bin");
  ASSERT_TRUE(up && down);

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }));
  const auto target = t.app->files.panes.at(id).target;

  struct Case {
    const char* what;
    files::Direction direction;
    fs::path arrives;
    std::optional<crypto::Hash> hash;
  };
  const Case cases[] = {
      {"upload", files::UploadDirection{local.path() / "up.bin", folder.string()}, folder / "up.bin", up},
      {"download", files::DownloadDirection{(folder / "down.bin").string(), local.path(), size},
       local.path() / "down.bin", down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files::enqueue_transfers(t.app->files.transfers, files::job_context(*t.app, t.ui), target, {c.direction});
    const auto progress = t.app->files.transfers.transfers.back().progress;
    auto done_bytes = [&] {
      std::lock_guard lock(progress->mutex);
      return progress->bytes_done;
    };
    // Held at the first bytes, a third and two thirds of the way, each for
    // a while of its own; the holds stop once the transfer has moved it all.
    std::atomic<bool> ended = false;
    std::atomic<int> holds_midway = 0;
    std::thread holder([&] {
      const std::pair<std::uint64_t, int> holds[] = {{1, 300}, {size / 3, 800}, {2 * size / 3, 500}};
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (auto [from, ms] : holds) {
        while (!ended && done_bytes() < from && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended || done_bytes() >= size) return;
        s.machine->program->signal(SIGSTOP);
        ++holds_midway;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        s.machine->program->signal(SIGCONT);
      }
    });
    const bool finished = t.frames_until(
        [&] {
          std::lock_guard lock(progress->mutex);
          const auto& st = progress->state;
          return !std::holds_alternative<files::transfer_state::Waiting>(st) &&
                 !std::holds_alternative<files::transfer_state::Running>(st) &&
                 !std::holds_alternative<files::transfer_state::Retrying>(st);
        },
        std::chrono::seconds(90));
    ended = true;
    holder.join();
    s.machine->program->signal(SIGCONT);
    ASSERT_TRUE(finished) << transfer_rows(t) << s.machine->err();
    EXPECT_GE(holds_midway.load(), 1) << "the machine was held still before the transfer ended";
    {
      std::lock_guard lock(progress->mutex);
      EXPECT_TRUE(std::holds_alternative<files::transfer_state::Done>(progress->state)) << transfer_rows(t);
    }
    EXPECT_EQ(hash_of(c.arrives), c.hash);
  }
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// The machine's program stopped in the middle of an upload and started
// again: the upload goes on from where the machine stopped within seconds
// of the machine answering, not after the tries of a machine that is away.
TEST(Files, AnUploadGoesOnWithinSecondsOfItsMachineAnsweringAgain) {
  quorvel::testing::TempDir local;
  const quorvel::testing::TempDir machine_side("files-back");
  const fs::path& folder = machine_side.path();
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uintmax_t size = 128ull << 20;
#else
  constexpr std::uintmax_t size = 768ull << 20;
#endif
  write_marked_file(local.path() / "up.bin", size, 61);
  const auto up = hash_of(local.path() / "up.bin");
  ASSERT_TRUE(up);

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }));
  files::enqueue_transfers(t.app->files.transfers, files::job_context(*t.app, t.ui), t.app->files.panes.at(id).target,
                           {files::UploadDirection{local.path() / "up.bin", folder.string()}});
  const auto progress = t.app->files.transfers.transfers.back().progress;
  auto done_bytes = [&] {
    std::lock_guard lock(progress->mutex);
    return progress->bytes_done;
  };
  ASSERT_TRUE(t.frames_until([&] { return done_bytes() >= size / 8; }, std::chrono::seconds(60))) << transfer_rows(t);
  // Stopped without a word to its peers, as a service that is killed or
  // whose computer loses power.
  (void)s.runtime.block_on(s.machine->stop(SIGKILL));
  ASSERT_LT(done_bytes(), size) << "the upload ended before the machine stopped";
  // Away for a moment, as a restarted service is.
  t.frames_until([] { return false; }, std::chrono::seconds(2));
  s.machine->start_again();
  ASSERT_TRUE(testing::eventually([&] { return s.machine->err().find("serving id=") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << s.machine->err();
  const auto answering = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.frames_until(
      [&] {
        std::lock_guard lock(progress->mutex);
        return (std::holds_alternative<files::transfer_state::Running>(progress->state) && progress->resumed_at > 0) ||
               std::holds_alternative<files::transfer_state::Done>(progress->state) ||
               std::holds_alternative<files::transfer_state::Failed>(progress->state);
      },
      std::chrono::seconds(60)))
      << transfer_rows(t);
  const auto waited = std::chrono::steady_clock::now() - answering;
  // The machine gone is noticed in about 4 s (its bytes still for 2 s, a
  // question of 2 s unanswered), then it is reached at once.
  EXPECT_LT(waited, std::chrono::seconds(8))
      << "went on " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
      << " ms after the machine answered";
  ASSERT_TRUE(t.frames_until(
      [&] {
        std::lock_guard lock(progress->mutex);
        return std::holds_alternative<files::transfer_state::Done>(progress->state) ||
               std::holds_alternative<files::transfer_state::Failed>(progress->state);
      },
      std::chrono::seconds(120)))
      << transfer_rows(t);
  {
    std::lock_guard lock(progress->mutex);
    EXPECT_TRUE(std::holds_alternative<files::transfer_state::Done>(progress->state)) << transfer_rows(t);
    EXPECT_GT(progress->resumed_at, 0u) << "went on from what the machine kept";
  }
  EXPECT_EQ(hash_of(folder / "up.bin"), up);
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// The whole road a new user takes, in one go: a folder of 10,000 files
// sorted by name, size and time and filtered; a file of 1 GiB chosen in the
// desktop's chooser uploaded (the machine cut off mid-way, the upload going
// on from where it stopped) and saved back under another name, the panel
// showing its progress, the hashes the same both ways; moved into a folder
// and deleted there; a Markdown file edited, previewed and saved.
TEST(Files, ANewUserWalksAFolderOfTenThousandFilesAndMovesFilesBothWays) {
  testing::SessionBus bus;
  quorvel::testing::TempDir local;
  const quorvel::testing::TempDir machine_side("files-road");
  const fs::path& folder = machine_side.path();
  fs::create_directories(folder / "archive");
  // Sizes 1..10,000 bytes (7 has no common factor with 10,000), times an
  // hour apart in another order again.
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 10000; ++i) {
    const auto name = folder / fmt::format("f{:05}.txt", i);
    write_bytes(name, std::string((i * 7) % 10000 + 1, 'x'));
    fs::last_write_time(name, now - std::chrono::hours((i * 3) % 10000));
  }
  write_bytes(folder / "notes.md", "Road\n\n- one\n");
  // Under the sanitizers the bytes move ten times slower: a quarter of the
  // size keeps the road within its time there.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uintmax_t size = (256ull << 20) + 5;
#else
  constexpr std::uintmax_t size = (1ull << 30) + 5;
#endif
  write_marked_file(local.path() / "big.bin", size, 21);
  const auto big = hash_of(local.path() / "big.bin");
  ASSERT_TRUE(big);
  const std::string total = byte_size_text(size);

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }))
      << s.machine->err();
  auto& pane = t.app->files.panes.at(id);
  go_to_typed(t, folder.string());
  auto idle = [&] { return pane.path == folder.string() && pane.view && !pane.new_folder && !pane.job; };
  ASSERT_TRUE(t.frames_until(idle, std::chrono::seconds(60))) << pane.path;
  ASSERT_EQ(rows(pane).size(), 10002u);
  EXPECT_EQ(rows(pane)[0], "archive") << "folders first";
  EXPECT_EQ(rows(pane)[1], "f00000.txt");
  EXPECT_TRUE(t.ui.shows("10002 items"));

  ASSERT_TRUE(t.ui.click_on(*t.app, "Size"));
  EXPECT_EQ(rows(pane)[1], "f02857.txt") << "the largest first: (2857 * 7) % 10000 + 1 = 10000";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Modified"));
  {
    const auto& v = *pane.view;
    std::optional<std::uint64_t> last;
    bool rising = true, falling = true;
    for (auto i : v.visible) {
      if (v.entries[i].is_folder() || !v.entries[i].modified) continue;
      if (last)
        rising = rising && *v.entries[i].modified >= *last, falling = falling && *v.entries[i].modified <= *last;
      last = v.entries[i].modified;
    }
    EXPECT_TRUE(rising || falling) << "in the order of their times";
  }
  t.ui.type_text("f0999");
  t.frame();
  t.frame();
  EXPECT_EQ(rows(pane).size(), 10u);
  page_key(t, SDLK_ESCAPE);
  EXPECT_EQ(rows(pane).size(), 10002u);

  // Up through the desktop's chooser, the machine cut off mid-way, and
  // back under another name.
  {
    auto portal = bus.start("file_chooser_portal.py", {"--answer", "file://" + (local.path() / "big.bin").string()});
    ASSERT_TRUE(portal->wait_for_lines(1, std::chrono::seconds(30))) << portal->err();
    ASSERT_TRUE(t.ui.click_on(*t.app, "Upload"));
    ASSERT_TRUE(t.frames_until([&] { return !t.app->files.transfers.transfers.empty(); }));
    const auto progress = t.app->files.transfers.transfers.front().progress;
    auto done_bytes = [&] {
      std::lock_guard lock(progress->mutex);
      return progress->bytes_done;
    };
    // The cut comes from beside the window, a quarter of the way in: the
    // window's frames are far slower than the pieces.
    std::atomic<bool> cut = false;
    std::thread cutter([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (done_bytes() < size / 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      s.machine->program->signal(SIGKILL);
      cut = true;
    });
    // Meanwhile the panel shows how far it is, how fast and how long is
    // left (until the cut is noticed, a while after it).
    const bool progress_shown = t.frames_until(
        [&] { return t.ui.shows(" of " + total + " \u00b7 ") && t.ui.shows(" left"); }, std::chrono::seconds(60));
    const bool cut_made = t.frames_until([&] { return cut.load(); }, std::chrono::seconds(130));
    cutter.join();
    ASSERT_TRUE(progress_shown) << transfer_rows(t);
    ASSERT_TRUE(cut_made);
    const std::uint64_t at_cut = done_bytes();
    ASSERT_GE(at_cut, size / 4);
    ASSERT_LT(at_cut, size) << "the upload ended before the cut";
    ASSERT_TRUE(testing::eventually([&] { return !s.machine->program->running(); }));
    (void)s.machine->program->wait();
    s.machine->start_again();
    ASSERT_TRUE(t.frames_until(
        [&] {
          std::lock_guard lock(progress->mutex);
          return std::holds_alternative<files::transfer_state::Retrying>(progress->state) ||
                 std::holds_alternative<files::transfer_state::Failed>(progress->state) ||
                 std::holds_alternative<files::transfer_state::Done>(progress->state);
        },
        std::chrono::seconds(90)));
    t.frame();
    EXPECT_TRUE(t.ui.shows("nas is not answering, trying again (attempt "));
    EXPECT_TRUE(t.ui.shows("1 running"));
    EXPECT_FALSE(t.ui.shows("1 running \u00b7 ")) << "no speed for a transfer that moves nothing";
    ASSERT_TRUE(transfers_done(t, 1, std::chrono::seconds(150))) << transfer_rows(t) << s.machine->err();
    {
      std::lock_guard lock(progress->mutex);
      EXPECT_GT(progress->resumed_at, 0u) << "went on from what the machine had";
      EXPECT_LE(progress->resumed_at, at_cut);
    }
    t.frame();
    EXPECT_TRUE(t.ui.shows(total + " \u00b7 resumed at "));
    EXPECT_EQ(hash_of(folder / "big.bin"), big) << "the upload's bytes";
  }
  ASSERT_TRUE(t.frames_until([&] { return idle() && rows(pane).size() == 10003; }));
  t.ui.type_text("big");
  ASSERT_TRUE(t.frames_until([&] { return pane.view->selected_files == 1; }));
  t.frame();
  {
    auto portal = bus.start("file_chooser_portal.py", {"--answer", "file://" + (local.path() / "back.bin").string()});
    ASSERT_TRUE(portal->wait_for_lines(1, std::chrono::seconds(30))) << portal->err();
    ASSERT_TRUE(t.ui.click_on(*t.app, "Download"));
    ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(" of " + total + " \u00b7 ") && t.ui.shows(" left"); },
                               std::chrono::seconds(60)));
    ASSERT_TRUE(transfers_done(t, 2, std::chrono::seconds(150))) << transfer_rows(t);
    EXPECT_EQ(hash_of(local.path() / "back.bin"), big) << "the download's bytes";
  }

  // Moved into the archive folder, then deleted there.
  ASSERT_TRUE(right_click_on(t, "big.bin"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Move to\u2026"));
  ASSERT_TRUE(t.frames_until(
      [&] { return t.app->files.change_dialog && t.app->files.change_dialog->destination->view.has_value(); }));
  settle(t);
  auto& dest = *t.app->files.change_dialog->destination;
  ASSERT_TRUE(t.ui.click_on(*t.app, "archive"));
  ASSERT_TRUE(
      t.frames_until([&] { return dest.path == (folder / "archive").string() && dest.view && !dest.new_folder; }));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Move here"));
  ASSERT_TRUE(
      t.frames_until([&] { return !t.app->files.change_dialog && fs::exists(folder / "archive" / "big.bin"); }));
  EXPECT_FALSE(fs::exists(folder / "big.bin"));
  page_key(t, SDLK_ESCAPE);
  go_to_typed(t, (folder / "archive").string());
  ASSERT_TRUE(
      t.frames_until([&] { return pane.path == (folder / "archive").string() && pane.view && !pane.new_folder; }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "big.bin"));
  page_key(t, SDLK_DELETE);
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Delete"));
  ASSERT_TRUE(
      t.frames_until([&] { return !t.app->files.change_dialog && !fs::exists(folder / "archive" / "big.bin"); }));

  // A Markdown file edited, previewed and saved.
  go_to_typed(t, folder.string());
  ASSERT_TRUE(t.frames_until(idle, std::chrono::seconds(60)));
  t.ui.type_text("notes");
  ASSERT_TRUE(t.frames_until([&] { return pane.view->selected_files == 1; }));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->loaded; }));
  ASSERT_TRUE(t.app->files.editor->preview) << "a Markdown file opens rendered";
  EXPECT_EQ(t.app->files.editor->preview->size(), 2u) << "the paragraph and the list";
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Edit"));
  // Made a heading, typed where the cursor starts.
  t.frame();
  t.ui.type_text("# ");
  t.frame();
  page_key(t, SDLK_s, true);
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && !t.app->files.editor->save_job; }));
  EXPECT_EQ(bytes_of(folder / "notes.md"), "# Road\n\n- one\n");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Preview"));
  t.frame();
  ASSERT_TRUE(t.app->files.editor->preview);
  EXPECT_EQ(t.app->files.editor->preview->size(), 2u) << "the heading and the list";
  EXPECT_TRUE(t.ui.shows("Road"));
  EXPECT_TRUE(t.ui.shows("one"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Back to files"));

  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// The page as the program draws it on a screen.
TEST(Files, ThePageOnAScreen) {
  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  s.app.reset();
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  // With one machine the page opens it at once, in its home folder.
  ASSERT_TRUE(app.logged("listed ")) << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-home"));
  // Hidden files shown, and the folder listed again.
  EXPECT_EQ(display.tool("/usr/bin/xdotool", {"key", "ctrl+h", "ctrl+r"}).status, 0);
  ASSERT_TRUE(testing::eventually([&] {
    const auto log = app.log();
    return log.find("listed ") != log.rfind("listed ");
  })) << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-hidden-shown"));
  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

// The machine's home folder is a link into its state folder: the page opens
// on the machine's reason why it is not shown.
TEST(Files, TheMachinesOwnKeysAndSettingsAreNotShownAndThePageSaysWhy) {
  const quorvel::testing::TempDir machine_side("files-state-home");
  ServedApp s;
  const fs::path home = machine_side.path() / "home";
  fs::create_directory_symlink(s.nas.state, home);
  s.options.env["HOME"] = home.string();
  if (auto problem = s.start()) FAIL() << *problem;
  s.app.reset();
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  ASSERT_TRUE(testing::eventually([&] { return s.machine->has_record("\"List\"", "holds Quorvel's own"); }))
      << s.machine->err();
  // The answer went out before its record: a few frames for the page.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(display.screenshot("desktop-files-state-folder"));
  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

// A file's size, 0 while it is not there.
std::uintmax_t size_now(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The new user's road on a screen, a picture of each state: the folder of
// 10,000 files sorted by size and then filtered, a file dropped onto the
// window on its way up with the panel's progress, the machine cut off
// mid-way with the row trying again, the upload done from where the machine
// stopped, a file renamed, downloaded and moved into another folder from
// its menu, the Markdown file in its preview and in the editor, a change
// saved, and a file deleted.
TEST(Files, TheNewUsersRoadOnAScreen) {
  const quorvel::testing::TempDir machine_side("files-road-screen");
  const fs::path& folder = machine_side.path();
  fs::create_directories(folder / "archive");
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 10000; ++i) {
    const auto name = folder / fmt::format("f{:05}.txt", i);
    write_bytes(name, std::string((i * 7) % 10000 + 1, 'x'));
    fs::last_write_time(name, now - std::chrono::hours((i * 3) % 10000));
  }
  write_bytes(folder / "notes.md",
              "# Road\n\nWhere the files go:\n\n- one\n- two\n\n| name | size |\n|---|---|\n| big.bin | 1 GiB |\n");
  ServedApp s({.env = {{"HOME", folder.string()}}});
  if (auto problem = s.start()) FAIL() << *problem;
  s.app.reset();
  quorvel::testing::TempDir dir;
  // Under the sanitizers the bytes move ten times slower: a quarter of the
  // size keeps the road within its time there.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uintmax_t size = 256ull << 20;
#else
  constexpr std::uintmax_t size = 1ull << 30;
#endif
  write_marked_file(dir / "big.bin", size, 31);
  const auto big = hash_of(dir / "big.bin");
  ASSERT_TRUE(big);
  // Where a download goes without the desktop's chooser.
  fs::create_directories(dir / "Downloads");
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"},
                          {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  ASSERT_TRUE(app.logged("listed " + folder.string() + " of nas: 10002 entries")) << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-road-listed"));
  auto xdotool = [&](std::vector<std::string> args) {
    const std::string shown = args.empty() ? "" : args[0] + " " + (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(display.tool("/usr/bin/xdotool", std::move(args)).status, 0) << shown;
  };
  // What the list shows, and the whole window.
  auto list = [&] { return screen_pixels(display, dir.path(), 300, 200, 1000, 600); };
  auto list_changes = [&](const std::string& before) {
    return screen_changes(display, dir.path(), before, 300, 200, 1000, 600);
  };
  auto window = [&] { return screen_pixels(display, dir.path(), 60, 50, 1280, 800); };
  auto window_changes = [&](const std::string& before) {
    return screen_changes(display, dir.path(), before, 60, 50, 1280, 800);
  };
  // The transfer panel at the bottom of the page.
  const Rect panel{295, 735, 1000, 100};

  // Sorted by size, the largest first, then filtered.
  auto before = list();
  xdotool({"mousemove", "1145", "211", "click", "1"});
  ASSERT_TRUE(list_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-by-size"));
  before = list();
  xdotool({"type", "--delay", "12", "f0999"});
  ASSERT_TRUE(list_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-filtered"));
  before = list();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(list_changes(before));

  // A file of 1 GiB dropped onto the window goes up into the folder shown.
  // It takes seconds, long beside a screenshot.
  const auto partial = mesh::partial_file_path(folder / "big.bin");
  {
    testing::DragSource drag(display.name(), {dir / "big.bin"});
    ASSERT_TRUE(drag.ok());
    Window target = 0;
    ASSERT_TRUE(testing::eventually([&] { return (target = drag.find_target()) != 0; }));
    drag.enter(target, 700, 450);
    ASSERT_TRUE(drag.serve_until([&] {
      return app.log().find("1 files dragged over the window") != std::string::npos;
    })) << app.log();
    drag.drop();
    ASSERT_TRUE(drag.serve_until([&] { return drag.finished(); })) << "the window took the drop";
  }
  ASSERT_TRUE(testing::eventually([&] { return size_now(partial) > 0; })) << app.log();
  // The picture is taken while the unfinished file is still there: the
  // upload was under way on both sides of it.
  EXPECT_TRUE(display.screenshot("desktop-files-road-uploading"));
  ASSERT_TRUE(fs::exists(partial)) << "the upload ended before its picture was taken";
  // A quarter of the way up the machine is cut off. Its row then says that
  // the machine does not answer and that it tries again, in amber; once the
  // machine is back the upload goes on from what the machine kept.
  ASSERT_TRUE(testing::eventually([&] { return size_now(partial) >= size / 4; }))
      << "the upload stalled before the cut";
  s.machine->program->signal(SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return !s.machine->program->running(); }));
  (void)s.machine->program->wait();
  ASSERT_LT(fs::file_size(partial), size) << "the upload ended before the cut";
  const bool retry_shown = testing::eventually(
      [&] { return shows_colour(display, dir.path(), panel, colour::warning); }, std::chrono::seconds(90));
  EXPECT_TRUE(display.screenshot("desktop-files-road-retrying"));
  ASSERT_TRUE(retry_shown) << app.log();
  const auto retrying = window();
  s.machine->start_again();
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(partial) && size_now(folder / "big.bin") == size; },
                                  std::chrono::seconds(120)))
      << s.machine->err();
  ASSERT_TRUE(window_changes(retrying));
  ASSERT_TRUE(testing::eventually([&] { return !shows_colour(display, dir.path(), panel, colour::warning); }));
  EXPECT_TRUE(display.screenshot("desktop-files-road-uploaded"));
  EXPECT_EQ(hash_of(folder / "big.bin"), big) << "the upload's bytes";

  // Renamed from the keyboard.
  before = list();
  xdotool({"type", "--delay", "12", "big"});
  ASSERT_TRUE(list_changes(before));
  before = window();
  xdotool({"key", "F2"});
  ASSERT_TRUE(window_changes(before));
  // The new name typed over the old one's stem, which the dialog starts
  // selected, the extension kept, and shown before it is given.
  before = window();
  xdotool({"type", "--delay", "12", "kept"});
  ASSERT_TRUE(window_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-rename"));
  xdotool({"key", "Return"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(folder / "kept.bin") && !fs::exists(folder / "big.bin"); }))
      << app.log();
  before = list();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(list_changes(before));
  xdotool({"type", "--delay", "12", "kept"});
  ASSERT_TRUE(list_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-renamed"));

  // Downloaded with Enter: without the desktop's chooser it goes to the
  // download folder.
  const auto downloaded = dir / "Downloads" / "kept.bin";
  const auto downloading = mesh::partial_file_path(downloaded);
  xdotool({"key", "Return"});
  ASSERT_TRUE(testing::eventually([&] { return size_now(downloading) > 0; })) << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-road-downloading"));
  ASSERT_TRUE(fs::exists(downloading)) << "the download ended before its picture was taken";
  before = window();
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(downloading) && size_now(downloaded) == size; },
                                  std::chrono::seconds(120)));
  ASSERT_TRUE(window_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-downloaded"));
  EXPECT_EQ(hash_of(downloaded), big) << "the download's bytes";
  // Moved into the archive folder from the row's menu, whose entries are
  // where they are drawn.
  auto area = [&](const Rect& r) { return screen_pixels(display, dir.path(), r.x, r.y, r.w, r.h); };
  auto area_changes = [&](const Rect& r, const std::string& before) {
    return screen_changes(display, dir.path(), before, r.x, r.y, r.w, r.h);
  };
  const Rect menu{360, 250, 240, 260}, dialog{420, 230, 560, 440};
  before = area(menu);
  xdotool({"mousemove", "357", "246", "click", "3"});
  ASSERT_TRUE(area_changes(menu, before)) << "the row's menu";
  before = area(dialog);
  xdotool({"mousemove", "437", "369", "click", "1"});
  ASSERT_TRUE(area_changes(dialog, before)) << "the move dialog";
  before = area(dialog);
  xdotool({"mousemove", "515", "370", "click", "1"});
  ASSERT_TRUE(area_changes(dialog, before)) << "the archive folder in the dialog";
  // The button can be pressed once the dialog has listed the folder.
  const Rect move_here{440, 617, 85, 30};
  ASSERT_TRUE(testing::eventually([&] { return shows_colour(display, dir.path(), move_here, colour::accent); }));
  EXPECT_TRUE(display.screenshot("desktop-files-road-move"));
  before = window();
  xdotool({"mousemove", "484", "633", "click", "1"});
  ASSERT_TRUE(testing::eventually([&] {
    return fs::exists(folder / "archive" / "kept.bin") && !fs::exists(folder / "kept.bin");
  })) << app.log();
  ASSERT_TRUE(window_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-moved"));

  // The Markdown file opens in its preview, then shows its text.
  before = list();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(list_changes(before));
  before = list();
  xdotool({"type", "--delay", "12", "notes"});
  ASSERT_TRUE(list_changes(before));
  before = window();
  xdotool({"key", "Return"});
  ASSERT_TRUE(window_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-preview"));
  before = window();
  xdotool({"mousemove", "1200", "88", "click", "1"});
  ASSERT_TRUE(window_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-editor"));

  // A line typed on its last, empty line and saved with Ctrl+S.
  before = window();
  xdotool({"mousemove", "700", "600", "click", "1"});
  xdotool({"key", "ctrl+End"});
  xdotool({"type", "--delay", "12", "* three"});
  ASSERT_TRUE(window_changes(before));
  // Saved, the Save button is greyed.
  before = window();
  xdotool({"key", "ctrl+s"});
  ASSERT_TRUE(testing::eventually([&] {
    return bytes_of(folder / "notes.md").ends_with("| big.bin | 1 GiB |\n* three");
  })) << bytes_of(folder / "notes.md");
  ASSERT_TRUE(window_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-saved"));

  // Back in the folder, a file deleted with the Delete key and the
  // dialog's button.
  before = list();
  xdotool({"mousemove", "1060", "88", "click", "1"});
  ASSERT_TRUE(list_changes(before));
  // The filter that found the notes cleared, the file found by the filter
  // and the filter cleared again: the file stays chosen.
  before = list();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(list_changes(before));
  before = list();
  xdotool({"type", "--delay", "12", "f00001"});
  ASSERT_TRUE(list_changes(before));
  before = list();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(list_changes(before));
  const Rect delete_dialog{420, 250, 560, 420};
  before = area(delete_dialog);
  xdotool({"key", "Delete"});
  ASSERT_TRUE(area_changes(delete_dialog, before)) << "the delete dialog";
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(testing::eventually(
      [&] { return (button = where_colour(display, dir.path(), delete_dialog, colour::error)).has_value(); }));
  EXPECT_TRUE(display.screenshot("desktop-files-road-delete"));
  ASSERT_TRUE(fs::exists(folder / "f00001.txt"));
  before = list();
  xdotool({"mousemove", std::to_string(button->first), std::to_string(button->second), "click", "1"});
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(folder / "f00001.txt"); })) << app.log();
  ASSERT_TRUE(list_changes(before));
  EXPECT_TRUE(display.screenshot("desktop-files-road-deleted"));

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// One letter typed, as a person types on the screen, into a text holding a
// character beyond U+FFFF (which the window's toolkit keeps in 16 bits), or
// é or 完 (which it holds): in the editor, saved; in the rename dialog; in
// the path bar, whose path goes to the machine. Every byte the person did
// not change is as it was, and nothing is added; an emoji typed arrives as
// itself.
TEST(Files, ALetterTypedOnAScreenLeavesEveryOtherByteAsItWas) {
  const std::vector<std::string> characters = {"\U0001F600", "\U0001D538", "\u00e9", "\u5b8c"};
  const quorvel::testing::TempDir machine_side("files-kept-bytes");
  const fs::path& folder = machine_side.path();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    lines.push_back(fmt::format("note {} end", characters[i]));
    write_bytes(folder / fmt::format("p{} {}.jpg", i, characters[i]), "x");
    fs::create_directories(folder / fmt::format("d{} {}", i, characters[i]));
    fs::create_directories(folder / fmt::format("d{} {}x", i, characters[i]));
  }
  auto text_of = [&] {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  };
  write_bytes(folder / "notes.txt", text_of());
  ServedApp s({.env = {{"HOME", folder.string()}}});
  if (auto problem = s.start()) FAIL() << *problem;
  s.app.reset();
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"},
                          {{"SPDLOG_LEVEL", "error,quorvel=info"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  auto listings = [&](const fs::path& path) {
    const std::string log = app.log(), line = "listed " + path.string() + " of nas";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return listings(folder) == 1; })) << app.log();
  auto xdotool = [&](std::vector<std::string> args) {
    const std::string shown = args.empty() ? "" : args[0] + " " + (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(display.tool("/usr/bin/xdotool", std::move(args)).status, 0) << shown;
  };
  auto list = [&] { return screen_pixels(display, dir.path(), 300, 200, 1000, 600); };
  auto window = [&] { return screen_pixels(display, dir.path(), 60, 50, 1280, 800); };
  auto changes = [&](const std::string& before, bool whole_window) {
    return whole_window ? screen_changes(display, dir.path(), before, 60, 50, 1280, 800)
                        : screen_changes(display, dir.path(), before, 300, 200, 1000, 600);
  };

  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& c = characters[i];
    // The rename dialog starts with the name's stem selected: the letter
    // goes after it.
    auto before = list();
    xdotool({"type", "--delay", "12", fmt::format("p{}", i)});
    ASSERT_TRUE(changes(before, false)) << c;
    before = window();
    xdotool({"key", "F2"});
    ASSERT_TRUE(changes(before, true)) << c;
    const std::size_t listed = listings(folder);
    xdotool({"key", "Right"});
    xdotool({"type", "--delay", "12", "x"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(testing::eventually([&] {
      return fs::exists(folder / fmt::format("p{} {}x.jpg", i, c)) && !fs::exists(folder / fmt::format("p{} {}.jpg", i, c));
    })) << c << " renamed: " << app.log();
    ASSERT_TRUE(testing::eventually([&] { return listings(folder) > listed; })) << c;
    before = list();
    xdotool({"key", "Escape"});
    ASSERT_TRUE(changes(before, false)) << c << ": the filter cleared";

    // The path bar starts with the folder's path, all of it selected.
    before = list();
    xdotool({"type", "--delay", "12", fmt::format("d{}", i)});
    ASSERT_TRUE(changes(before, false)) << c;
    const fs::path into = folder / fmt::format("d{} {}", i, c), typed = folder / fmt::format("d{} {}x", i, c);
    xdotool({"key", "Return"});
    ASSERT_TRUE(testing::eventually([&] { return listings(into) == 1; })) << c << ": " << app.log();
    before = window();
    xdotool({"key", "ctrl+l"});
    ASSERT_TRUE(changes(before, true)) << c;
    xdotool({"key", "End"});
    xdotool({"type", "--delay", "12", "x"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(testing::eventually([&] { return listings(typed) == 1; })) << c << " in the path: " << app.log();
    const std::size_t back = listings(folder);
    xdotool({"key", "alt+Up"});
    ASSERT_TRUE(testing::eventually([&] { return listings(folder) > back; })) << c;
    // The list has the keyboard again once it is clicked.
    xdotool({"mousemove", "700", "790", "click", "1"});
  }
  EXPECT_TRUE(display.screenshot("desktop-files-kept-names"));

  // The editor: a letter at the end of each line in turn, each saved.
  auto before = list();
  xdotool({"type", "--delay", "12", "notes"});
  ASSERT_TRUE(changes(before, false));
  before = window();
  xdotool({"key", "Return"});
  ASSERT_TRUE(changes(before, true));
  xdotool({"mousemove", "700", "600", "click", "1"});
  for (std::size_t i = 0; i < characters.size(); ++i) {
    xdotool({"key", "ctrl+Home"});
    for (std::size_t down = 0; down < i; ++down) xdotool({"key", "Down"});
    xdotool({"key", "End"});
    xdotool({"type", "--delay", "12", "x"});
    xdotool({"key", "ctrl+s"});
    lines[i] += "x";
    ASSERT_TRUE(testing::eventually([&] { return bytes_of(folder / "notes.txt") == text_of(); }))
        << characters[i] << ": " << bytes_of(folder / "notes.txt");
  }
  // A character beyond U+FFFF typed arrives as itself.
  xdotool({"type", "--delay", "12", "\U0001F600"});
  xdotool({"key", "ctrl+s"});
  lines.back() += "\U0001F600";
  ASSERT_TRUE(testing::eventually([&] { return bytes_of(folder / "notes.txt") == text_of(); }))
      << bytes_of(folder / "notes.txt");
  EXPECT_TRUE(display.screenshot("desktop-files-kept-text"));

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// A text of 20,000 different ideographs: the editor asks for the glyphs of
// what it shows, into the monospace fonts it draws with, as a terminal asks
// for those of its cells, where asking for all of them in all the fonts at
// once stalled the window on the build.
TEST(Files, ALargeTextOfIdeographsAsksTheFontsForWhatTheEditorShows) {
  const quorvel::testing::TempDir machine_side("files-ideographs");
  const fs::path& folder = machine_side.path();
  constexpr char32_t first = 0x4E00;
  // Short lines, so that a screenful (some 60 lines) is a few hundred
  // glyphs: the fonts are the process's, and tests after this one draw
  // with them too.
  constexpr std::size_t count = 20000, per_line = 10;
  std::string wide;
  for (std::size_t i = 0; i < count; ++i) {
    append_utf8(wide, first + static_cast<char32_t>(i));
    if ((i + 1) % per_line == 0) wide += "\n";
  }
  write_bytes(folder / "wide.txt", wide);

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(open_machine_folder(s, folder)) << s.machine->err();
  // The fonts are the process's: a test before this one may have drawn some.
  auto held = [&](ImFont* font, std::size_t from, std::size_t to) {
    std::ptrdiff_t n = 0;
    for (std::size_t i = from; i < to; ++i)
      if (font->FindGlyphNoFallback(static_cast<ImWchar>(first + i))) ++n;
    return n;
  };
  const std::ptrdiff_t in_body = held(ui_fonts().body, 0, count), in_mono = held(ui_fonts().mono, 0, count);
  ASSERT_TRUE(t.ui.click_on(*t.app, "wide.txt"));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->loaded; }));
  const std::ptrdiff_t line = per_line;
  ASSERT_TRUE(t.frames_until([&] { return !wide_glyphs_pending() && held(ui_fonts().mono, 0, per_line) == line; }))
      << held(ui_fonts().mono, 0, per_line) << " of the first line's glyphs";
  EXPECT_EQ(held(ui_fonts().body, 0, count), in_body) << "ideographs asked into the proportional fonts";
  EXPECT_LT(held(ui_fonts().mono, 0, count) - in_mono, 1000) << "more than a screenful asked for";
  // At the end of the text: the last line's, and no more than the two
  // screenfuls shown.
  ImGui::GetIO().KeyCtrl = true;
  field_key(t, ImGuiKey_End);
  ImGui::GetIO().KeyCtrl = false;
  ASSERT_TRUE(t.frames_until(
      [&] { return !wide_glyphs_pending() && held(ui_fonts().mono, count - per_line, count) == line; }))
      << held(ui_fonts().mono, count - per_line, count) << " of the last line's glyphs";
  EXPECT_LT(held(ui_fonts().mono, 0, count) - in_mono, 2000);
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// A text holding more characters beyond U+FFFF than the editor's field can
// stand in for opens read only and says why: no letter typed changes it.
TEST(Files, ATextBeyondWhatTheEditorCanKeepWholeOpensReadOnlyAndSaysWhy) {
  const quorvel::testing::TempDir machine_side("files-beyond");
  const fs::path& folder = machine_side.path();
  std::string beyond;
  for (char32_t c = 0x20000; c < 0x20000 + 6401; ++c) {
    append_utf8(beyond, c);
    if ((c + 1) % 50 == 0) beyond += "\n";
  }
  write_bytes(folder / "beyond.txt", beyond);

  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(open_machine_folder(s, folder)) << s.machine->err();
  ASSERT_TRUE(t.ui.click_on(*t.app, "beyond.txt"));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->loaded; }));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(std::string(text_not_kept_reason)); }));
  EXPECT_TRUE(t.ui.shows(folder.string() + "/beyond.txt on nas \u00b7 Read only"));
  t.ui.type_text("x");
  t.frame();
  t.frame();
  EXPECT_TRUE(t.app->files.editor->buffer == beyond);
  EXPECT_FALSE(t.app->files.editor->changed());
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

// Chinese, Japanese and Korean names in the list and the path bar: their
// glyphs come from the fallback face, merged into the pages' fonts once the
// page has drawn them, in the window as on a screen.
TEST(Files, NamesInChineseJapaneseAndKoreanShowTheirGlyphs) {
  // The machine's home folder, where the page opens, named in Chinese.
  const quorvel::testing::TempDir top("files-cjk");
  const fs::path folder = top / "\u8d44\u6599";
  fs::create_directories(folder);
  for (const char* name : {"\u62a5\u544a.txt", "\u30e1\u30e2.txt", "\ud55c\uad6d\uc5b4.md"})
    write_bytes(folder / name, "text\n");
  // Every glyph above: the folder's, then the files' in the order written.
  const std::vector<ImWchar> glyphs = {0x8D44, 0x6599, 0x62A5, 0x544A, 0x30E1, 0x30E2, 0xD55C, 0xAD6D, 0xC5B4};
  ServedApp s({.env = {{"HOME", folder.string()}}});
  if (auto problem = s.start()) FAIL() << *problem;
  {
    auto& t = *s.app;
    const auto id = s.machine->id();
    // The fonts are the process's: a test before this one may have drawn
    // other wide glyphs, or some of these, in some of the fonts. The build
    // adds each of these that some font lacked, once.
    t.frame();
    const std::size_t built_before = wide_glyphs_built();
    std::size_t lacking = 0;
    const FontSet& f = ui_fonts();
    for (auto g : glyphs)
      for (ImFont* font : {f.body, f.small, f.text13, f.heading, f.semibold14, f.semibold12, f.title, f.tagline, f.code,
                           f.mono, f.mono_bold, f.mono_small})
        if (!font || !font->FindGlyphNoFallback(g)) {
          ++lacking;
          break;
        }
    t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
    ASSERT_TRUE(t.frames_until([&] { return t.app->files.panes.contains(id) && t.app->files.panes.at(id).view; }));
    EXPECT_EQ(rows(t.app->files.panes.at(id)).size(), 3u);
    auto has_all = [&](ImFont* font) {
      for (auto g : glyphs)
        if (!font->FindGlyphNoFallback(g)) return false;
      return true;
    };
    ASSERT_TRUE(t.frames_until([&] { return has_all(ui_fonts().body) && has_all(ui_fonts().semibold14); }));
    EXPECT_FALSE(wide_glyphs_pending());
    EXPECT_EQ(wide_glyphs_built() - built_before, lacking);
  }
  s.app.reset();

  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"},
                          {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  ASSERT_TRUE(app.logged("listed " + folder.string() + " of nas")) << app.log();
  ASSERT_TRUE(app.logged(fmt::format("drew with {} glyphs of the fallback face", glyphs.size()))) << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-cjk-names"));

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

// Two files whose names list alike, as the machine gives a name's bytes
// that are no UTF-8 as U+FFFD (one of them is named so, one is not), and a
// file alone whose name is not UTF-8: each row says that its name may be
// another's, and what is asked of it reaches no file: no editor opens, no
// rename or delete is asked, nothing is downloaded, and the files are as
// they were.
TEST(Files, RowsWhoseNamesListAlikeReachNoOtherFile) {
  const quorvel::testing::TempDir machine_side("files-alike");
  const fs::path& folder = machine_side.path();
  const std::map<std::string, std::string> files{
      {"bad\xe9name.txt", std::string(103, 'a')},
      {"bad\xef\xbf\xbdname.txt", "real\n"},
      {"alone\xe9.txt", "alone\n"},
      {"plain.txt", "plain\n"},
  };
  for (const auto& [name, bytes] : files) write_bytes(folder / name, bytes);
  ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto* pane = open_machine_folder(s, folder);
  ASSERT_TRUE(pane) << s.machine->err();
  ASSERT_EQ(rows(*pane),
            (std::vector<std::string>{"alone\uFFFD.txt", "bad\uFFFDname.txt", "bad\uFFFDname.txt", "plain.txt"}));
  EXPECT_TRUE(t.ui.shows(std::string(files::uncertain_name_mark)));
  // The list has the keyboard.
  ASSERT_TRUE(t.ui.click_on(*t.app, "plain.txt"));
  for (const std::size_t row : {0, 1, 2}) {
    SCOPED_TRACE(row);
    const std::size_t entry = pane->view->visible[row];
    const std::string name = pane->view->entries[entry].name;
    files::select_only(*pane->view, entry);
    t.frame();
    const std::string why = files::uncertain_name_text(name, "nas");
    const auto refused = [&](const char* what) {
      EXPECT_TRUE(toasted(t, why)) << what;
      EXPECT_FALSE(t.app->files.editor) << what;
      EXPECT_FALSE(t.app->files.change_dialog) << what;
      EXPECT_FALSE(t.app->files.download_chooser) << what;
      EXPECT_TRUE(t.app->files.transfers.transfers.empty()) << what;
      t.app->state.toasts.clear();
    };
    page_key(t, SDLK_RETURN);
    refused("Open");
    page_key(t, SDLK_F2);
    refused("Rename");
    page_key(t, SDLK_DELETE);
    refused("Delete");
    ASSERT_TRUE(t.ui.click_on(*t.app, "Download"));
    refused("Download");
  }
  // A name that is the machine's opens as ever.
  ASSERT_TRUE(t.ui.click_on(*t.app, "plain.txt"));
  page_key(t, SDLK_RETURN);
  ASSERT_TRUE(t.frames_until([&] { return t.app->files.editor && t.app->files.editor->loaded; }));
  EXPECT_EQ(t.app->files.editor->buffer, "plain\n");
  EXPECT_EQ(testing::folder_files(folder), files);
  EXPECT_EQ(s.stop(), 0);
}

// Two files dragged from another program onto the window over a folder of
// the page: while they hover the page says what a drop does, and the drop
// uploads both into that folder.
TEST(Files, FilesDraggedOntoTheWindowGoToTheFolderShown) {
  // The machine's home folder, where the page opens.
  const quorvel::testing::TempDir machine_side("files-drag");
  const fs::path& folder = machine_side.path();
  fs::create_directories(folder);
  ServedApp s({.env = {{"HOME", folder.string()}}});
  if (auto problem = s.start()) FAIL() << *problem;
  s.app.reset();
  quorvel::testing::TempDir dir;
  const std::string first = random_text(300 * 1024, 11), second = random_text(5000, 12);
  write_bytes(dir / "first.bin", first);
  write_bytes(dir / "second.txt", second);
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"},
                          {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  const std::string listed = "listed " + folder.string() + " of nas";
  ASSERT_TRUE(app.logged(listed)) << app.log();

  testing::DragSource drag(display.name(), {dir / "first.bin", dir / "second.txt"});
  ASSERT_TRUE(drag.ok());
  Window target = 0;
  ASSERT_TRUE(testing::eventually([&] { return (target = drag.find_target()) != 0; }));
  drag.enter(target, 700, 450);
  ASSERT_TRUE(drag.serve_until([&] { return app.log().find("2 files dragged over the window") != std::string::npos; }))
      << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-dragged-over"));
  drag.drop();
  ASSERT_TRUE(drag.serve_until([&] { return drag.finished(); })) << "the window took the drop";
  EXPECT_TRUE(testing::eventually([&] {
    return bytes_of(folder / "first.bin") == first && bytes_of(folder / "second.txt") == second;
  })) << app.log();
  // The folder on screen is listed again, with both files.
  ASSERT_TRUE(testing::eventually([&] {
    const auto log = app.log();
    return log.find(listed) != log.rfind(listed);
  })) << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-dropped"));

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
