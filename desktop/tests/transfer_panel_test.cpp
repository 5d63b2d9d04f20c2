// The Files page's transfer panel with transfers in every state, in the
// app's window driven frame by frame: the rows' order, what each row
// offers, "Show in folder" opening the download's folder through the
// desktop's opener (or saying why not), "Clear finished" and the fold.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cfloat>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "base/tests/temp_dir.hpp"
#include "desktop/files/markdown_preview.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/drawn_fill.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/window/window.hpp"
#include "mesh/file_client.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
namespace ts = files::transfer_state;
using testing::EnvFor;

// A transfer as the list holds it, in the given state; no task runs it.
files::Transfer transfer(std::uint64_t id, files::TransferState state, files::Direction direction,
                         std::uint64_t done = 0) {
  files::Transfer t;
  t.id = id;
  t.target.name = "nas";
  t.direction = std::move(direction);
  t.name = std::visit([](const auto& d) {
    if constexpr (std::is_same_v<std::decay_t<decltype(d)>, files::UploadDirection>) return d.local.filename().string();
    else return fs::path(d.remote).filename().string();
  }, t.direction);
  t.progress->state = std::move(state);
  t.progress->bytes_done = done;
  t.progress->total = 1000;
  return t;
}

files::Direction download(const fs::path& folder, const std::string& name) {
  return files::DownloadDirection{"/srv/" + name, folder, 1000};
}
files::Direction upload(const std::string& name) { return files::UploadDirection{"/tmp/" + name, "/srv"}; }

std::vector<std::uint64_t> ids_in_order(files::TransferList& list) {
  std::vector<std::uint64_t> out;
  for (auto i : files::transfer_row_order(list)) out.push_back(list.transfers[i].id);
  return out;
}

// A screen of its own for the window of this process, the window drawing
// `body` each frame at each text size in turn: `check` sees the last frame
// at a size, once the screen shows it and its picture is kept.
class AtTextSizes final : public WindowApp {
 public:
  AtTextSizes(testing::Display& display, std::vector<float> zooms, std::function<void()> body,
              std::function<void(float)> check)
      : display_(display), zooms_(std::move(zooms)), body_(std::move(body)), check_(std::move(check)) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    ui.request_repaint();
    if (frame_ == 0) ui.set_zoom(zooms_[step_]);
    testing::in_screen_window(ui, body_);
    if (++frame_ < 8) return;
    const int percent = static_cast<int>(std::lround(zooms_[step_] * 100));
    EXPECT_TRUE(display_.screenshot("desktop-rows-at-" + std::to_string(percent)));
    check_(zooms_[step_]);
    frame_ = 0;
    if (++step_ == zooms_.size()) ui.send(WindowCommand::close);
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0.05f, 0.06f, 0.08f, 1}; }
  void rebuild_fonts(float zoom) override { build_ui_fonts(find_ui_fonts(), zoom); }

 private:
  testing::Display& display_;
  std::vector<float> zooms_;
  std::function<void()> body_;
  std::function<void(float)> check_;
  std::size_t step_ = 0;
  int frame_ = 0;
};

// The counts that the side bar, the window title and this panel's head line
// share: every state lands in one count, and only a transfer that moves data
// adds a rate, which saturates rather than wraps round.
TEST(TransferPanel, CountsTakeEveryStateAndTheRateOfTheMovingOnes) {
  using namespace std::chrono_literals;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  const auto now = std::chrono::steady_clock::now();
  struct Row {
    files::TransferState state;
    std::vector<files::SpeedSample> samples = {};
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    files::TransferCounts counts;  // bytes_per_second is the lowest rate expected
    std::uint64_t rate_at_most = 0;
  };
  const std::vector<files::SpeedSample> a_megabyte_a_second = {{now - 10s, 0}, {now - 1s, 10'000'000}};
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one of each state",
       {{ts::Waiting{}}, {ts::Running{}}, {ts::Retrying{"gone", 2}}, {ts::Exists{}}, {ts::Skipped{}}, {ts::Done{}},
        {ts::Failed{"no", ""}}, {ts::Cancelled{}}},
       {.running = 2, .waiting = 1, .to_decide = 1, .ended = 2, .failed = 2}},
      {"a rate over the samples' window",
       {{ts::Running{}, a_megabyte_a_second}},
       {.running = 1, .bytes_per_second = 999'000},
       1'000'000},
      {"one that tries again keeps its old samples but has no rate",
       {{ts::Retrying{"gone", 1}, a_megabyte_a_second}, {ts::Waiting{}, a_megabyte_a_second}},
       {.running = 1, .waiting = 1}},
      {"under 100 ms of samples, or bytes that went back, give no rate",
       {{ts::Running{}, {{now, 0}, {now, 5'000}}}, {ts::Running{}, {{now - 5s, 9'000}, {now, 1'000}}}},
       {.running = 2}},
      {"a rate too large to hold saturates",
       {{ts::Running{}, {{now - 200ms, 0}, {now, most}}}},
       {.running = 1, .bytes_per_second = most},
       most},
      // Each near five sixths of the largest rate: only their sum is too large.
      {"and so does the sum of rates",
       {{ts::Running{}, {{now - 1200ms, 0}, {now, most}}}, {ts::Running{}, {{now - 1200ms, 0}, {now, most}}}},
       {.running = 2, .bytes_per_second = most},
       most},
  };
  for (const auto& c : cases) {
    files::TransferList list;
    for (const auto& row : c.rows) {
      list.transfers.emplace_back();
      list.transfers.back().progress->state = row.state;
      list.transfers.back().progress->samples.assign(row.samples.begin(), row.samples.end());
    }
    const auto got = files::count_transfers(list);
    EXPECT_EQ(got.running, c.counts.running) << c.what;
    EXPECT_EQ(got.waiting, c.counts.waiting) << c.what;
    EXPECT_EQ(got.to_decide, c.counts.to_decide) << c.what;
    EXPECT_EQ(got.ended, c.counts.ended) << c.what;
    EXPECT_EQ(got.failed, c.counts.failed) << c.what;
    EXPECT_GE(got.bytes_per_second, c.counts.bytes_per_second) << c.what;
    EXPECT_LE(got.bytes_per_second, c.rate_at_most) << c.what;
  }
}

TEST(TransferPanel, RowsAskFirstThenMoveThenWaitNewestFirstAndTheEndedOldestFirst) {
  files::TransferList list;
  const fs::path here = "/tmp";
  const std::pair<std::uint64_t, files::TransferState> made[] = {
      {1, ts::Running{}}, {2, ts::Done{}},    {3, ts::Running{}},        {4, ts::Waiting{}},
      {5, ts::Exists{}},  {6, ts::Failed{}},  {7, ts::Retrying{"x", 1}}, {8, ts::Waiting{}},
      {9, ts::Cancelled{}}};
  for (const auto& [id, state] : made) list.transfers.push_back(transfer(id, state, download(here, "f")));
  EXPECT_EQ(ids_in_order(list), (std::vector<std::uint64_t>{5, 7, 3, 1, 8, 4, 2, 6, 9}));
}

struct Panel {
  quorvel::testing::TempDir dir;
  testing::TestApp t;
  Panel() {
    t.app->state.events.push_back(app_event::OpenPage{Page::files});
    t.frame();
  }
  files::TransferList& list() { return t.app->files.transfers; }
  void frames(int n = 3) {
    for (int i = 0; i < n; ++i) t.frame();
  }
  bool clickable(const std::string& label) {
    for (const auto& item : drawn_items())
      if (item.clickable && item.label == label) return true;
    return false;
  }
};

// Each state offers its own buttons, and its status line says where it is.
TEST(TransferPanel, EachRowOffersWhatItsStateAllows) {
  Panel p;
  const fs::path here = p.dir.path();
  struct Case {
    const char* what;
    files::Transfer transfer;
    std::vector<std::string> offered, not_offered;
    std::string status;
  };
  Case cases[] = {
      {"running", transfer(1, ts::Running{}, download(here, "a.bin"), 0), {"Cancel"}, {"Retry", "Decide"}, "Starting\u2026"},
      {"asking", transfer(2, ts::Exists{}, upload("b.bin")), {"Decide"}, {"Cancel", "Retry"},
       "Already exists. Replace it or keep both?"},
      {"downloaded", transfer(4, ts::Done{}, download(here, "d.bin"), 1000), {"Remove from this list", "Show in folder"},
       {"Retry"}, "1.0 KB"},
      {"uploaded", transfer(5, ts::Done{}, upload("e.bin"), 1000), {"Remove from this list"}, {"Show in folder"},
       "1.0 KB"},
      {"cancelled part way", transfer(6, ts::Cancelled{}, download(here, "f.bin"), 400),
       {"Remove, and delete the unfinished file", "Retry"}, {"Remove from this list"},
       "Cancelled at 400 B. Retry continues from there."},
      {"cancelled at once", transfer(7, ts::Cancelled{}, download(here, "g.bin"), 0), {"Remove from this list", "Retry"},
       {"Remove, and delete the unfinished file"}, "Cancelled"},
      {"failed upload part way", transfer(8, ts::Failed{"nas refused it", "why"}, upload("h.bin"), 500),
       {"Remove, and delete the unfinished file on nas", "Retry"}, {"Remove from this list"}, "nas refused it"},
      {"cancelled upload part way", transfer(9, ts::Cancelled{}, upload("i.bin"), 400),
       {"Remove, and delete the unfinished file on nas", "Retry"}, {"Remove from this list"},
       "Cancelled at 400 B. Retry continues from there."},
      {"failed upload at once", transfer(10, ts::Failed{"nas refused it", "why"}, upload("j.bin"), 0),
       {"Remove from this list", "Retry"}, {"Remove, and delete the unfinished file on nas"}, "nas refused it"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.list().transfers.clear();
    p.list().transfers.push_back(std::move(c.transfer));
    p.frames();
    for (const auto& label : c.offered) EXPECT_TRUE(p.clickable(label)) << label;
    for (const auto& label : c.not_offered) EXPECT_FALSE(p.clickable(label)) << label;
    EXPECT_TRUE(p.t.ui.shows(c.status));
  }
}

// The head line is a strip 38 points high over the rows, its title and
// its fold button 12 points in from its ends, the summary on its middle.
TEST(TransferPanel, TheHeadLineIsAStripAboveTheRowsWithItsEndsKeptClear) {
  Panel p;
  p.list().transfers.push_back(transfer(1, ts::Running{}, download(p.dir.path(), "a.bin"), 0));
  p.frames();
  const auto find = [](const std::string& label) -> std::optional<DrawnItem> {
    for (const auto& item : drawn_items())
      if (item.label == label) return item;
    return std::nullopt;
  };
  const auto title = find("Transfers"), summary = find("1 running"), fold = find("Hide transfers"),
             name = find("a.bin"), status = find("Starting\u2026"), cancel = find("Cancel");
  ASSERT_TRUE(title && summary && fold && name && status && cancel);
  // The row's texts start 42 points in, its buttons end 10 points short.
  const float left = status->min.x - 42, right = cancel->max.x + 10, row_top = name->min.y - 7;
  EXPECT_FLOAT_EQ(title->min.x - left, 12);
  EXPECT_FLOAT_EQ(right - fold->max.x, 12);
  const float strip_top = row_top - 38;
  EXPECT_NEAR((summary->min.y + summary->max.y) / 2, strip_top + 19, 1);
  EXPECT_NEAR((fold->min.y + fold->max.y) / 2, strip_top + 19, 0.5);
}

// "Show in folder" hands the download's folder to the desktop's opener,
// found on the person's PATH; a file that is gone says so in red.
TEST(TransferPanel, ShowInFolderOpensTheFolderOfTheDownloadOrSaysWhyNot) {
  Panel p;
  const fs::path downloads = p.dir.path() / "Downloads", bin = p.dir.path() / "bin", asked = p.dir.path() / "asked";
  fs::create_directories(downloads);
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << asked.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  EnvFor on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  std::ofstream(downloads / "report.pdf") << "pdf";
  p.list().transfers.push_back(transfer(1, ts::Done{}, download(downloads, "report.pdf"), 1000));
  p.frames();
  ASSERT_TRUE(p.t.ui.click_on(*p.t.app, "Show in folder"));
  ASSERT_TRUE(p.t.frames_until([&] { return fs::exists(asked); }));
  std::ifstream in(asked);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), downloads.string());
  p.frames();
  for (const auto& toast : p.t.app->state.toasts) ADD_FAILURE() << "no toast expected: " << toast.text;

  fs::remove(downloads / "report.pdf");
  ASSERT_TRUE(p.t.ui.click_on(*p.t.app, "Show in folder"));
  const std::string gone = (downloads / "report.pdf").string() + " is no longer there";
  ASSERT_TRUE(p.t.frames_until([&] {
    for (const auto& toast : p.t.app->state.toasts)
      if (toast.text == gone) return toast.colour == colour::error;
    return false;
  }));
}

// "Clear finished" takes off what ended, the rest keeping its order, and
// deletes what a stopped download left; a live row's own removal does
// nothing. Folded, the panel shows no rows.
TEST(TransferPanel, ClearFinishedKeepsTheLiveRowsAndTheFoldHidesThem) {
  Panel p;
  const fs::path here = p.dir.path();
  std::ofstream(mesh::partial_file_path(here / "part.bin")) << "half";
  auto& list = p.list().transfers;
  list.push_back(transfer(1, ts::Waiting{}, upload("w.bin")));
  list.push_back(transfer(2, ts::Done{}, download(here, "done.bin"), 1000));
  list.push_back(transfer(3, ts::Running{}, download(here, "run.bin"), 10));
  list.push_back(transfer(4, ts::Cancelled{}, download(here, "part.bin"), 4));
  list.push_back(transfer(5, ts::Failed{"no", ""}, upload("f.bin")));
  list.push_back(transfer(6, ts::Exists{}, upload("x.bin")));
  // Its question put aside, so that no dialog lies over the panel.
  list.back().conflict_dismissed = true;
  p.t.app->files.transfers.last_id = 6;
  p.frames();
  // The head line: its title, the counts in the muted colour and the
  // transfers that wait for the person in an amber badge after them.
  const auto summary = testing::drawn_item("1 running \u00b7 1 waiting \u00b7 1 finished \u00b7 2 stopped");
  const auto title = testing::drawn_item("Transfers");
  const auto deciding = testing::drawn_item("1 to decide");
  ASSERT_TRUE(summary && title && deciding);
  EXPECT_TRUE(testing::painted_within(*summary, colour::muted));
  EXPECT_FALSE(testing::painted_within(*summary, colour::text));
  EXPECT_TRUE(testing::painted_within(*deciding, colour::warning));
  EXPECT_LT(title->max.x, summary->min.x);
  EXPECT_LT(summary->max.x, deciding->min.x);

  files::remove_transfer(p.t.app->files.transfers, files::job_context(*p.t.app, p.t.ui), 3);
  EXPECT_EQ(list.size(), 6u) << "a running transfer is not taken off";

  ASSERT_TRUE(p.t.ui.click_on(*p.t.app, "Clear finished"));
  p.frames();
  std::vector<std::uint64_t> left;
  for (const auto& t : list) left.push_back(t.id);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{1, 3, 6}));
  EXPECT_TRUE(p.t.frames_until([&] { return !fs::exists(mesh::partial_file_path(here / "part.bin")); }))
      << "the stopped download's partial file";
  EXPECT_FALSE(p.clickable("Clear finished")) << "nothing finished is left";

  ASSERT_TRUE(p.t.ui.click_on(*p.t.app, "Hide transfers"));
  p.frames();
  EXPECT_TRUE(p.t.app->files.transfer_panel.collapsed);
  EXPECT_FALSE(p.t.ui.shows("Waiting \u00b7 1.0 KB"));
  EXPECT_TRUE(p.clickable("Show transfers"));
  ASSERT_TRUE(p.t.ui.click_on(*p.t.app, "Show transfers"));
  p.frames();
  EXPECT_TRUE(p.t.ui.shows("Waiting \u00b7 1.0 KB"));
}

// A transfer whose target exists asks once what to do: the file's name,
// then where it is.
TEST(TransferPanel, TheQuestionForAnExistingFileSaysWhereItIsOnce) {
  Panel p;
  p.list().transfers.push_back(transfer(1, ts::Exists{}, upload("x.bin")));
  p.t.app->files.transfers.last_id = 1;
  p.frames();
  const auto title = testing::drawn_item("This file already exists");
  const auto name = testing::drawn_item("x.bin");
  const auto where = testing::drawn_item("is already in /srv on nas.");
  ASSERT_TRUE(title && name && where);
  EXPECT_LT(name->max.y, where->min.y + 1);
  // Nothing is painted between the dialog's title and the name.
  DrawnItem between = *name;
  between.min.y = title->max.y + 1;
  between.max.y = name->min.y - 1;
  EXPECT_FALSE(testing::painted_within(between, colour::text)) << "the name stands there twice";
}

// The question for an existing file, with 0, 1 and 3 others waiting: the
// name in the semibold face, where it is in the muted colour, the check box
// that counts the others, "Keep both" in the accent and holding the
// keyboard, so that Enter keeps both of this file alone.
TEST(TransferPanel, TheQuestionForAnExistingFileCountsTheOthersAndEnterKeepsBoth) {
  struct Case {
    std::size_t others;
    std::optional<std::string> check_box;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {1, "Do the same for the other file"},
      {3, "Do the same for the other 3 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.others);
    Panel p;
    for (std::uint64_t id = 1; id <= c.others + 1; ++id)
      p.list().transfers.push_back(transfer(id, ts::Exists{}, upload(fmt::format("x{}.bin", id))));
    p.t.app->files.transfers.last_id = c.others + 1;
    p.frames();
    EXPECT_EQ(p.t.ui.shows("Do the same for the other"), c.check_box.has_value());
    if (c.check_box) EXPECT_TRUE(p.clickable(*c.check_box));
    const auto name = testing::drawn_item("x1.bin");
    const auto where = testing::drawn_item("is already in /srv on nas.");
    const auto keep = testing::clickable_item("Keep both"), replace = testing::clickable_item("Replace"),
               skip = testing::clickable_item("Skip");
    ASSERT_TRUE(name && where && keep && replace && skip);
    const ImFont* semibold = ui_fonts().semibold14;
    ASSERT_TRUE(semibold);
    EXPECT_NEAR(name->max.x - name->min.x, semibold->CalcTextSizeA(semibold->FontSize, FLT_MAX, 0, "x1.bin").x, 0.5);
    EXPECT_TRUE(testing::painted_within(*where, colour::muted));
    EXPECT_FALSE(testing::painted_within(*where, colour::text));
    EXPECT_TRUE(testing::painted_within(*keep, colour::accent)) << "Keep both is the accent button";
    EXPECT_FALSE(testing::painted_within(*replace, colour::accent)) << "Replace is quiet";
    EXPECT_FALSE(testing::painted_within(*skip, colour::accent)) << "Skip is quiet";

    p.t.ui.key(ImGuiKey_Enter, true);
    p.t.frame();
    p.t.ui.key(ImGuiKey_Enter, false);
    p.frames();
    for (auto& t : p.list().transfers) {
      std::lock_guard lock(t.progress->mutex);
      const bool first = t.id == 1;
      EXPECT_EQ(t.progress->choice, first ? files::ConflictChoice::keep_both : files::ConflictChoice::none) << t.id;
      EXPECT_EQ(std::holds_alternative<ts::Exists>(t.progress->state), !first) << t.id;
    }
    for (auto& t : p.list().transfers) files::cancel_transfer(p.list(), t.id);
  }
}

// The keyboard never replaces a file: moved onto "Replace", Space and
// Enter leave the question open; back on "Keep both", Space keeps both.
TEST(TransferPanel, AFileIsReplacedOnlyByAClick) {
  Panel p;
  p.list().transfers.push_back(transfer(1, ts::Exists{}, upload("x.bin")));
  p.t.app->files.transfers.last_id = 1;
  p.frames();
  auto press = [&](int key) {
    p.t.ui.key(key, true);
    p.t.frame();
    p.t.ui.key(key, false);
    p.frames();
  };
  auto& progress = *p.list().transfers.front().progress;
  press(ImGuiKey_RightArrow);
  press(ImGuiKey_Space);
  press(ImGuiKey_Enter);
  {
    std::lock_guard lock(progress.mutex);
    EXPECT_TRUE(std::holds_alternative<ts::Exists>(progress.state)) << "a key replaced the file";
    EXPECT_EQ(progress.choice, files::ConflictChoice::none);
  }
  press(ImGuiKey_LeftArrow);
  press(ImGuiKey_Space);
  {
    std::lock_guard lock(progress.mutex);
    EXPECT_EQ(progress.choice, files::ConflictChoice::keep_both) << "the arrows did not move the keyboard";
  }
  files::cancel_transfer(p.list(), 1);
}

// On a screen, two files of one batch exist already, one question after
// the other: each time "Keep both" has the keyboard, and the Return key
// keeps both files, replacing neither.
class ConflictsOnScreen final : public WindowApp {
 public:
  ConflictsOnScreen(testing::Display& display, DesktopApp& app) : display_(display), app_(app) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    ui.request_repaint();
    testing::in_screen_window(ui, [&] { files::show_conflict_dialog(app_.files, app_, ui); });
    auto& list = app_.files.transfers.transfers;
    const bool asking = step_ < list.size() && [&] {
      std::lock_guard lock(list[step_].progress->mutex);
      return std::holds_alternative<ts::Exists>(list[step_].progress->state);
    }();
    ++frames_;
    if (step_ < list.size() && asking && frames_ - asked_at_ == 6) {
      EXPECT_TRUE(display_.screenshot(fmt::format("files-conflict-{}-of-2", step_ + 1)));
      display_.tool("/usr/bin/xdotool", {"mousemove", "5", "5"});
      display_.tool("/usr/bin/xdotool", {"key", "Return"});
    } else if (step_ < list.size() && !asking) {
      ++step_;
      asked_at_ = frames_;
    }
    if (step_ == list.size() || frames_ > 600) ui.send(WindowCommand::close);
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0.05f, 0.06f, 0.08f, 1}; }
  void rebuild_fonts(float zoom) override { build_ui_fonts(find_ui_fonts(), zoom); }

 private:
  testing::Display& display_;
  DesktopApp& app_;
  std::size_t step_ = 0;
  int frames_ = 0, asked_at_ = 0;
};

TEST(TransferPanel, OnAScreenReturnKeepsBothForEachQuestionInARow) {
  Panel p;
  auto& list = p.list().transfers;
  list.push_back(transfer(1, ts::Exists{}, upload("first.bin")));
  list.push_back(transfer(2, ts::Exists{}, upload("second.bin")));
  auto answer = std::make_shared<files::ConflictAnswer>();
  for (auto& t : list) t.answer = answer;
  p.list().last_id = 2;
  testing::Display display(1280, 800);
  ASSERT_TRUE(display.ok());
  EnvFor on_screen("DISPLAY", display.name());
  EnvFor software("LIBGL_ALWAYS_SOFTWARE", "1");
  ImGuiContext* headless = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(nullptr);
  {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler driver_blocks;
#endif
    auto ran = run_window(WindowOptions{}, [&](CreationContext&) -> Result<std::unique_ptr<WindowApp>> {
      build_ui_fonts(find_ui_fonts(), 1);
      return std::make_unique<ConflictsOnScreen>(display, *p.t.app);
    });
    ImGui::SetCurrentContext(headless);
    build_ui_fonts(find_ui_fonts(), 1);
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
  }
  for (auto& t : list) {
    std::lock_guard lock(t.progress->mutex);
    EXPECT_EQ(t.progress->choice, files::ConflictChoice::keep_both) << t.name;
    EXPECT_FALSE(std::holds_alternative<ts::Exists>(t.progress->state)) << t.name;
  }
  for (auto& t : list) files::cancel_transfer(p.list(), t.id);
}

// The transfer panel's rows, a quoted and a nested Markdown list and the
// Ports page's rows on a screen at 80 % and at 150 % text size: each button
// is as large as its row makes room for, none lies over another, the last
// ends where the row's edge is kept clear and all sit on the row's middle;
// the list steps in by its sizes in points.
TEST(TextSizes, RowsKeepTheirButtonsInTheirPlacesAtEveryTextSize) {
  Panel p;
  const fs::path here = p.dir.path();
  p.list().transfers.push_back(transfer(1, ts::Exists{}, upload("asked.bin")));
  p.list().transfers.push_back(transfer(2, ts::Cancelled{}, download(here, "cut.bin"), 400));
  p.list().transfers.push_back(transfer(3, ts::Done{}, download(here, "done.bin"), 1000));
  for (const bool on : {false, true, true}) {
    PortEntry entry;
    entry.saved.machine = "nas";
    entry.saved.endpoint = std::string(64, 'a');
    entry.saved.port = static_cast<std::uint16_t>(5432 + p.t.app->ports.forwards.size());
    entry.saved.on = on;
    if (p.t.app->ports.forwards.size() == 2) entry.error = "nas did not answer";
    p.t.app->ports.forwards.push_back(std::move(entry));
  }
  const auto blocks = files::render_markdown_preview("> - quoted\n>   - quoted again\n\n- one\n  - two\n    - three\n");

  testing::Display display(1400, 1300);
  ASSERT_TRUE(display.ok());
  EnvFor on_screen("DISPLAY", display.name());
  EnvFor software("LIBGL_ALWAYS_SOFTWARE", "1");
  ImVec2 markdown_at;
  auto body = [&] {
    ImGui::BeginChild("transfers", {0, points(340)}, false);
    files::draw_transfer_panel(p.t.app->files, *p.t.app, *frame_context());
    ImGui::EndChild();
    markdown_at = ImGui::GetCursorScreenPos();
    ImGui::BeginChild("markdown", {0, points(160)}, false);
    files::show_markdown_blocks(blocks);
    ImGui::EndChild();
    ports_page(*p.t.app, *frame_context());
  };
  int checked = 0;
  auto check = [&](float zoom) {
    SCOPED_TRACE(zoom);
    ++checked;
    auto find = [](const std::string& label, bool clickable) -> std::optional<DrawnItem> {
      for (const auto& item : drawn_items())
        if (item.label == label && (!clickable || item.clickable)) return item;
      return std::nullopt;
    };
    auto near = [](float a, float b) { return std::abs(a - b) <= 0.75f; };
    // A row's buttons from left to right: each `icon` one a square of 28
    // points, `gap` points between two, all on the middle `mid`.
    auto row_of = [&](std::vector<std::pair<std::string, bool>> buttons, float gap, float mid) {
      std::vector<DrawnItem> drawn;
      for (const auto& [label, icon] : buttons) {
        auto item = find(label, true);
        EXPECT_TRUE(item) << label;
        if (!item) return drawn;
        if (icon) {
          EXPECT_TRUE(near(item->max.x - item->min.x, points(28))) << label << " " << item->max.x - item->min.x;
          EXPECT_TRUE(near(item->max.y - item->min.y, points(28))) << label;
        }
        EXPECT_TRUE(near((item->min.y + item->max.y) / 2, mid)) << label << " " << item->min.y << " " << mid;
        if (!drawn.empty())
          EXPECT_TRUE(near(item->min.x - drawn.back().max.x, gap))
              << drawn.back().label << " then " << label << ": " << item->min.x - drawn.back().max.x;
        drawn.push_back(*item);
      }
      return drawn;
    };

    // The transfer rows: 50 points high, their texts 7 points below the
    // top, their buttons 4 points apart and ending 10 points short of the
    // row's end (2 points beyond the head line's fold button).
    const auto fold = find("Hide transfers", true);
    ASSERT_TRUE(fold);
    const float row_end = fold->max.x + points(12 - 10);
    auto transfer_mid = [&](const std::string& name) {
      const auto text = find(name, false);
      EXPECT_TRUE(text) << name;
      return text ? text->min.y - points(7) + points(25) : 0.f;
    };
    std::vector<std::vector<DrawnItem>> rows;
    rows.push_back(row_of({{"Decide", false}}, points(4), transfer_mid("asked.bin")));
    rows.push_back(row_of({{"Remove, and delete the unfinished file", true}, {"Retry", true}}, points(4),
                          transfer_mid("cut.bin")));
    rows.push_back(
        row_of({{"Remove from this list", true}, {"Show in folder", false}}, points(4), transfer_mid("done.bin")));
    for (const auto& row : rows)
      if (!row.empty()) EXPECT_TRUE(near(row.back().max.x, row_end)) << row.back().label << " " << row.back().max.x;
    const auto first = find("asked.bin", false), second = find("cut.bin", false);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(near(std::abs(second->min.y - first->min.y), points(50)));

    // The Markdown lists: a quote starts 16 points in, each level beyond
    // the first 22 more, the marker cell is 24 points wide.
    std::vector<DrawnItem> bullets;
    for (const auto& item : drawn_items())
      if (item.label == "\u2022") bullets.push_back(item);
    ASSERT_EQ(bullets.size(), 5u);
    std::sort(bullets.begin(), bullets.end(), [](auto a, auto b) { return a.min.y < b.min.y; });
    const float left = markdown_at.x;
    const float steps[] = {16, 16 + 22, 0, 22, 44};
    for (std::size_t i = 0; i < bullets.size(); ++i)
      EXPECT_TRUE(near(bullets[i].min.x - left, points(steps[i]))) << i << ": " << bullets[i].min.x - left;
    for (const char* text : {"quoted", "quoted again", "one", "two", "three"}) {
      const auto item = find(text, false);
      ASSERT_TRUE(item) << text;
      const auto marker = std::find_if(bullets.begin(), bullets.end(), [&](const DrawnItem& b) {
        return std::abs(b.min.y - item->min.y) < 1;
      });
      ASSERT_NE(marker, bullets.end()) << text;
      EXPECT_TRUE(near(item->min.x - marker->min.x, points(24))) << text << ": " << item->min.x - marker->min.x;
    }

    // The Ports rows: at least 36 points high, their buttons 6 points
    // apart and on the row's middle.
    const auto removes = [&] {
      std::vector<DrawnItem> out;
      for (const auto& item : drawn_items())
        if (item.clickable && item.label == "Remove from this list" && item.min.y > markdown_at.y) out.push_back(item);
      return out;
    }();
    ASSERT_EQ(removes.size(), 3u);
    const char* actions[] = {"Open", "Close", "Try again"};
    for (std::size_t i = 0; i < removes.size(); ++i) {
      const auto action = find(actions[i], true);
      ASSERT_TRUE(action) << actions[i];
      EXPECT_TRUE(near(removes[i].max.x - removes[i].min.x, points(28))) << i;
      EXPECT_TRUE(near(removes[i].min.x - action->max.x, points(6))) << actions[i] << ": "
                                                                     << removes[i].min.x - action->max.x;
      EXPECT_TRUE(near((removes[i].min.y + removes[i].max.y) / 2, (action->min.y + action->max.y) / 2)) << i;
      if (i > 0) EXPECT_GE(removes[i].min.y - removes[i - 1].min.y, points(36)) << i;
    }
  };

  // The window makes a toolkit context of its own; the app's waits.
  ImGuiContext* headless = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(nullptr);
  WindowOptions options;
  options.width = 1400;
  options.height = 1300;
  {
#if defined(__SANITIZE_ADDRESS__)
    // The OpenGL driver and the D-Bus library that the window loads keep
    // blocks without a name to the end; the window's own are checked in
    // the tests that draw without a screen.
    __lsan::ScopedDisabler driver_blocks;
#endif
    auto ran = run_window(options, [&](CreationContext&) -> Result<std::unique_ptr<WindowApp>> {
      build_ui_fonts(find_ui_fonts(), 1);
      return std::make_unique<AtTextSizes>(display, std::vector<float>{0.8f, 1.5f}, body, check);
    });
    ImGui::SetCurrentContext(headless);
    build_ui_fonts(find_ui_fonts(), 1);
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace quorvel::desktop
