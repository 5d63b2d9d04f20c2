// The Files page's name and delete dialogs over a folder the page has
// listed: which typed names clash with the folder's entries (in a Windows
// folder whatever the letter case of A to Z, the renamed item itself
// never), the machine's refusal dropped once the name is edited, and the
// delete dialog's note about folders worked out from the names it still
// holds. And the list's hold on the keyboard over toolkit contexts.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "desktop/files/listing_view.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/window_picture.hpp"

namespace quorvel::desktop {
namespace {

using files::DialogKind;

void file_dialog(DesktopApp& app, UiContext& ui) { files::show_file_dialog(app.files, app, ui); }

files::ListEntry entry(std::string name, bool folder = false) {
  files::ListEntry e;
  e.name = std::move(name);
  e.kind = folder ? proto::FileKind::Dir : proto::FileKind::File;
  return e;
}

// The machine's pane listed at `folder`, and a dialog over it.
void open_dialog(files::FilesPage& page, const std::string& folder, std::vector<files::ListEntry> entries,
                 DialogKind kind, std::vector<std::string> names, std::string draft) {
  files::MachineTarget target{"nas", std::nullopt, {}};
  target.id.fill(7);
  page.panes.clear();
  auto& pane = page.panes[target.id];
  pane.target = target;
  pane.path = folder;
  pane.view = files::make_view(std::move(entries), false);
  files::apply_view(*pane.view, page.view, "");
  files::FileDialogState d;
  d.kind = kind;
  d.target = target;
  d.folder = folder;
  d.names = std::move(names);
  d.draft = std::move(draft);
  page.change_dialog = std::move(d);
}

TEST(FilesDialogs, ATypedNameClashesAsTheMachineComparesNames) {
  testing::TestApp t;
  testing::PageOnly page(*t.app, file_dialog);
  const std::string windows = "C:\\Users\\me", unix = "/home/me";
  const std::vector<files::ListEntry> entries = {entry("Notes.txt"), entry("NOTES.TXT"), entry("Photos", true)};
  struct Case {
    const char* what;
    std::string folder;
    DialogKind kind;
    std::vector<std::string> names;
    std::string draft;
    std::optional<std::string> clash;  // the entry named, as it is stored
  };
  const Case cases[] = {
      {"Windows: another entry in another case", windows, DialogKind::rename, {"Notes.txt"}, "notes.TXT", "NOTES.TXT"},
      {"Windows: a new folder", windows, DialogKind::new_folder, {}, "photos", "Photos"},
      {"Windows: the renamed item itself", windows, DialogKind::rename, {"Photos"}, "PHOTOS", std::nullopt},
      {"Unix: the same bytes", unix, DialogKind::new_file, {}, "NOTES.TXT", "NOTES.TXT"},
      {"Unix: another case is another name", unix, DialogKind::new_file, {}, "notes.TXT", std::nullopt},
      {"Unix: the renamed item itself", unix, DialogKind::rename, {"Notes.txt"}, "NOTES.TXT", "NOTES.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A frame without the dialog, so that its field lets go of the last name.
    t.app->files.change_dialog.reset();
    t.ui.frame(page);
    open_dialog(t.app->files, c.folder, entries, c.kind, c.names, c.draft);
    for (int i = 0; i < 3; ++i) t.ui.frame(page);
    const std::string text = c.clash ? "There is already \u201c" + *c.clash + "\u201d here" : "There is already";
    EXPECT_EQ(t.ui.shows(text), c.clash.has_value());
  }
  t.app->files.change_dialog.reset();
  t.ui.frame(page);
  open_dialog(t.app->files, windows, entries, DialogKind::rename, {"Notes.txt"}, "notes.TXT");
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  ASSERT_TRUE(t.ui.shows("There is already \u201cNOTES.TXT\u201d here")) << t.app->files.change_dialog->draft;
  EXPECT_TRUE(testing::picture_in_window("files-rename-clash", [&] { file_dialog(*t.app, *frame_context()); }));
}

// The machine refused the last name: the refusal goes once the name is
// edited, as it was about the name as it was.
TEST(FilesDialogs, TheMachinesRefusalGoesWhenTheNameIsEdited) {
  testing::TestApp t;
  testing::PageOnly page(*t.app, file_dialog);
  open_dialog(t.app->files, "/home/me", {entry("a.txt")}, DialogKind::rename, {"a.txt"}, "b.txt");
  auto& d = *t.app->files.change_dialog;
  d.problem = files::AgentErrorText{"The machine did not allow it", "", files::Remedy::plain};
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  ASSERT_TRUE(t.ui.shows("The machine did not allow it"));
  t.ui.type_text("c");
  for (int i = 0; i < 2; ++i) t.ui.frame(page);
  EXPECT_NE(d.draft, "b.txt") << "the field has the keyboard";
  EXPECT_FALSE(d.problem);
  EXPECT_FALSE(t.ui.shows("The machine did not allow it"));
}

// A rename whose job still runs: the name typed back to the item's own and
// confirmed closes the dialog once the job ends, as closing it would.
TEST(FilesDialogs, TheOwnNameConfirmedWhileARenameRunsClosesWhenItEnds) {
  testing::TestApp t;
  testing::PageOnly page(*t.app, file_dialog);
  open_dialog(t.app->files, "/home/me", {entry("a.txt")}, DialogKind::rename, {"a.txt"}, "a.txt");
  auto& d = *t.app->files.change_dialog;
  d.job = spawn_ui_job<files::ChangeOutcome>(t.app->state.executor, t.ui.repainter(),
                                            []() -> Task<Result<files::ChangeOutcome>> {
                                              co_await real_clock().sleep(std::chrono::seconds(60));
                                              co_return fail("no answer");
                                            }());
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  ASSERT_FALSE(d.close_when_done);
  t.ui.key(ImGuiKey_Enter, true);
  t.ui.frame(page);
  t.ui.key(ImGuiKey_Enter, false);
  t.ui.frame(page);
  ASSERT_TRUE(t.app->files.change_dialog.has_value());
  EXPECT_TRUE(t.app->files.change_dialog->close_when_done);
  t.app->files.change_dialog.reset();
}

// The note follows the names the dialog still holds, as a failed delete
// leaves only the names that failed.
TEST(FilesDialogs, TheDeleteNoteCountsTheFoldersLeft) {
  testing::TestApp t;
  testing::PageOnly page(*t.app, file_dialog);
  const std::string one = " Everything in this folder is deleted too.";
  const std::string some = " Everything in the selected folders is deleted too.";
  struct Case {
    std::vector<std::string> names;
    std::string note;
  };
  const Case cases[] = {
      {{"a.txt", "sub", "old"}, some},
      {{"sub"}, one},
      {{"a.txt", "sub"}, some},
      {{"a.txt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size());
    open_dialog(t.app->files, "/home/me", {entry("a.txt"), entry("sub", true), entry("old", true)},
                DialogKind::remove, c.names, "");
    t.app->files.change_dialog->folder_names = {"sub", "old"};
    for (int i = 0; i < 3; ++i) t.ui.frame(page);
    EXPECT_TRUE(t.ui.shows("It is deleted from nas for good. It does not go to the Trash or Recycle Bin." + c.note));
    EXPECT_EQ(t.ui.shows("deleted too."), !c.note.empty());
  }
}

void listed_folder(DesktopApp& app, UiContext& ui) {
  auto& pane = app.files.panes.begin()->second;
  files::MachineChoice machine{"nas", std::nullopt, pane.target.id, "", true, true, true, false, false};
  std::vector<files::PageAction> actions;
  files::file_list_area(app.files, pane, machine, actions);
}

// The list found in one toolkit context is not looked for in the next: an
// app made after another (as tests and a restarted window make them) gives
// the list the keyboard only once it has drawn the list itself.
TEST(FilesDialogs, TheListIsFocusedOnlyInTheContextThatDrewIt) {
  {
    testing::TestApp first;
    open_dialog(first.app->files, "/home/me", {entry("a.txt")}, DialogKind::remove, {"a.txt"}, "");
    testing::PageOnly page(*first.app, listed_folder);
    for (int i = 0; i < 2; ++i) first.ui.frame(page);
    ASSERT_TRUE(first.ui.shows("a.txt"));
  }
  testing::TestApp second;
  testing::PageOnly page(*second.app, [](DesktopApp&, UiContext&) { files::focus_files_list(); });
  second.ui.frame(page);
  EXPECT_NE(GImGui->NavId, files::files_list_id()) << "no list in this context";
  open_dialog(second.app->files, "/home/me", {entry("a.txt")}, DialogKind::remove, {"a.txt"}, "");
  testing::PageOnly listed(*second.app, [](DesktopApp& app, UiContext& ui) {
    listed_folder(app, ui);
    files::focus_files_list();
  });
  for (int i = 0; i < 2; ++i) second.ui.frame(listed);
  EXPECT_EQ(GImGui->NavId, files::files_list_id());
}

}  // namespace
}  // namespace quorvel::desktop
