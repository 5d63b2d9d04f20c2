// The application object frame by frame: its first layout, the sign-in
// pane's refusals, the presence channel's requests, the close button, the
// text size and the settings it saves.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "base/private_file.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/crash_report.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/jobs.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/drawn_fill.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/report.hpp"

namespace quorvel::desktop {
namespace {

using testing::AppOptions;
using testing::TestApp;

bool has_toast(const AppState& state, const std::string& text) {
  for (const auto& t : state.toasts)
    if (t.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(App, AFreshStartShowsTheWelcomePageAndRefusesATextWithoutTicket) {
  TestApp t;
  ASSERT_TRUE(t.frame());
  EXPECT_EQ(t.app->page, Page::machines);
  EXPECT_FALSE(t.app->full_layout);
  ASSERT_TRUE(t.frame());
  EXPECT_TRUE(t.ui.shows("All your machines, one quorum away"));
  EXPECT_TRUE(t.ui.shows("Join network"));
  EXPECT_FALSE(t.ui.shows("Machines")) << "no side panel before a network";

  // The ticket field has the focus: what is typed goes there.
  t.ui.type_text("hello there");
  t.frame();
  EXPECT_EQ(t.app->sign_in.ticket, "hello there");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Join network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Paste a join ticket."); }));
  EXPECT_EQ(t.app->state.link.state.status, LinkStatus::failed);
  // A refused ticket stays, to be mended; the refusal goes when typing starts.
  EXPECT_EQ(t.app->sign_in.ticket, "hello there");
  t.frame();
  ASSERT_TRUE(t.ui.shows("Paste a join ticket."));
  // Its band keeps to the card: as wide as the card's inside, 16 points in
  // from each side of the 460-point column.
  {
    const DrawnItem* band = nullptr;
    const DrawnItem* tagline = nullptr;
    for (const auto& i : drawn_items()) {
      if (i.label == "Paste a join ticket.") band = &i;
      if (i.label == "All your machines, one quorum away") tagline = &i;
    }
    ASSERT_TRUE(band && tagline);
    const float scale = ui_fonts().body->FontSize / 14.f;
    EXPECT_NEAR(band->min.x, tagline->min.x + 16 * scale, 1.0f);
    EXPECT_NEAR(band->max.x, tagline->min.x + (460 - 16) * scale, 1.0f) << "the band runs past its card";
  }
  t.ui.type_text("!");
  t.frame();
  t.frame();
  EXPECT_EQ(t.app->sign_in.ticket, "hello there!");
  EXPECT_FALSE(t.ui.shows("Paste a join ticket."));
  // Trying again shows the same refusal again.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Join network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Paste a join ticket."); }));

  // Continuing without a network shows the pages.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Continue without a network"));
  t.frame();
  EXPECT_TRUE(t.app->full_layout);
  EXPECT_TRUE(t.ui.shows("No machines yet"));
  EXPECT_TRUE(t.ui.shows("Join a network, or add a machine by its ID."));
}

// The network's recovery code typed where a ticket goes is told where it
// goes: sign in first, then bring the network back with it.
TEST(App, ARecoveryCodeInTheTicketFieldIsToldTheWayBack) {
  TestApp t;
  ASSERT_TRUE(t.frame());
  ASSERT_TRUE(t.frame());
  t.ui.type_text(" abcd-efgh-jklm-npqr-stuv-wxyz-2345-6789 ");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Join network"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::failed; }));
  t.frame();
  EXPECT_TRUE(t.ui.shows("That is the network\u2019s recovery code, not an invite. Sign in on this computer first, "
                         "with your email address or an invite; then choose \u201cAll admins\u2019 devices are "
                         "lost\u201d and type the code there."))
      << t.app->state.link.state.text;
  EXPECT_FALSE(t.ui.shows("Paste a join ticket."));
}

TEST(App, RequestsOfLaterStartsAndTheTray) {
  TestApp t;
  t.frame();
  post_presence_request(*t.presence, *t.ui.repaint, app_request::Open{"not an id"});
  t.frame();
  EXPECT_TRUE(has_toast(t.app->state, "\"not an id\" names no machine: a machine is opened by its Machine ID, as its "
                                      "Details show it"))
      << t.app->state.toasts.size();

  const auto machine = crypto::SecretKey::generate().public_key();
  const std::string id = crypto::format_endpoint_id(machine);
  auto parsed = crypto::parse_endpoint_id(id);
  ASSERT_TRUE(parsed);
  post_presence_request(*t.presence, *t.ui.repaint, app_request::Open{id});
  t.frame();
  ASSERT_TRUE(t.app->machines.focus);
  EXPECT_EQ(*t.app->machines.focus, *parsed);
  EXPECT_TRUE(t.app->full_layout);

  // A later start with --open and --page screens opens the machine's screen.
  post_presence_request(*t.presence, *t.ui.repaint, app_request::Open{id, true});
  t.frame();
  ASSERT_TRUE(t.app->screen);
  EXPECT_EQ(t.app->screen->machine, *parsed);
  EXPECT_EQ(t.app->page, Page::screens);

  post_presence_request(*t.presence, *t.ui.repaint, TrayAction{TrayKind::copy_id});
  t.frame();
  EXPECT_EQ(t.ui.clipboard, crypto::format_endpoint_id(t.app->state.endpoint->id()));
  EXPECT_TRUE(has_toast(t.app->state, "Device ID copied"));

  post_presence_request(*t.presence, *t.ui.repaint, app_request::Quit{});
  EXPECT_FALSE(t.frame()) << "a quit request closes the window";
  EXPECT_TRUE(t.app->quitting);
}

TEST(App, TheCloseButtonWithoutATrayQuits) {
  TestApp t;
  t.frame();
  t.ui.close_request = true;
  EXPECT_FALSE(t.frame());
  EXPECT_TRUE(t.app->quitting);
}

TEST(App, TheTextSizeIsKeptBetweenEightyAndTwoHundredFiftyAndSaved) {
  quorvel::testing::TempDir dir;
  {
    TestApp t({}, dir.path());
    t.frame();
    t.ui.set_zoom(3.0f);
    t.frame();
    EXPECT_EQ(t.app->state.settings.prefs.text_size, 250);
    EXPECT_FLOAT_EQ(t.ui.zoom(), 2.5f);
    EXPECT_EQ(load_prefs_file(dir.path()).text_size, 250);
    t.ui.set_zoom(0.5f);
    t.frame();
    EXPECT_EQ(load_prefs_file(dir.path()).text_size, 80);
  }
  // A saved size is applied on the first frame.
  Prefs saved;
  saved.text_size = 120;
  ASSERT_TRUE(save_prefs(saved, dir.path()));
  TestApp again({}, dir.path());
  again.frame();
  EXPECT_FLOAT_EQ(again.ui.zoom(), 1.2f);
}

TEST(App, ADamagedPreferencesFileGivesTheDefaultsAndTheNextSaveRewritesItWhole) {
  quorvel::testing::TempDir dir;
  // A text where a number belongs spoils the whole file, not just that key.
  ASSERT_TRUE(write_private_file(dir.path() / "preferences.toml", "notify = true\ntext_size = \"big\"\n"));
  TestApp t({}, dir.path());
  t.frame();
  EXPECT_EQ(t.app->state.settings.prefs, Prefs{});
  EXPECT_FLOAT_EQ(t.ui.zoom(), 1.0f);
  t.ui.set_zoom(1.5f);
  t.frame();
  auto text = read_text_file(dir.path() / "preferences.toml");
  ASSERT_TRUE(text);
  auto rewritten = prefs_from_toml(*text);
  ASSERT_TRUE(rewritten) << *text;
  Prefs expected;
  expected.text_size = 150;
  EXPECT_EQ(*rewritten, expected);
}

proto::Crash crash_of(std::string thread, std::uint64_t at) {
  proto::Crash c;
  c.program = "app";
  c.version = "0.5.0-beta";
  c.build = 314;
  c.os = "linux";
  c.arch = "x86_64";
  c.thread = std::move(thread);
  c.at = at;
  c.message = "ann@example.com broke it";
  c.location = "desktop/app/ui_frame.cpp:12:3";
  return c;
}

void write_crash(const std::filesystem::path& state, const proto::Crash& crash) {
  ASSERT_TRUE(write_private_file(crash_file(state), mesh::report::crash_toml(crash)));
}

TEST(App, TheCrashOfAnEarlierRunIsOfferedAsAReportUntilItIsClosed) {
  quorvel::testing::TempDir dir;
  // 20 December 2025, 23:00 UTC.
  const auto crash = crash_of("main", 1766271600);
  EXPECT_EQ(problem_report_file_name(crash), "quorvel-problem-report-2025-12-20.txt");
  EXPECT_EQ(problem_report_title(crash_of("notification", 0)), "Something in Quorvel failed last time");
  EXPECT_EQ(problem_report_title(crash_of("", 0)), "Something in Quorvel failed last time");
  write_crash(dir.path(), crash);
  {
    TestApp t({}, dir.path());
    // A dialog takes its place in its first frames.
    for (int i = 0; i < 3; ++i) t.frame();
    ASSERT_TRUE(t.ui.shows("Quorvel stopped unexpectedly last time"));
    EXPECT_FALSE(t.ui.shows("Copy the report")) << "no report to copy before it is made";
    // The main button in the accent colours, the others quiet.
    for (const auto& [label, fill] : {std::pair<std::string, Rgba>{"Save report\u2026", colour::accent},
                                      {"See what's sent", colour::hover},
                                      {"Don't send", colour::hover}}) {
      const auto item = testing::clickable_item(label);
      ASSERT_TRUE(item) << label;
      EXPECT_TRUE(testing::painted_within(*item, fill)) << label;
    }
    ASSERT_TRUE(t.ui.click_on(*t.app, "See what's sent"));
    // The dialog grows to the report's height and settles in its place.
    for (int i = 0; i < 3; ++i) t.frame();
    ASSERT_TRUE(t.app->crash_prompt);
    ASSERT_TRUE(t.app->crash_prompt->report_shown);
    ASSERT_TRUE(t.app->crash_prompt->report);
    const auto& report = *t.app->crash_prompt->report;
    EXPECT_NE(report.find("desktop/app/ui_frame.cpp:12:3"), std::string::npos) << report;
    EXPECT_EQ(report.find("ann@example.com"), std::string::npos) << "the failure's message is left out";
    EXPECT_TRUE(t.ui.shows("Hide what's sent"));
    ASSERT_TRUE(t.ui.click_on(*t.app, "Copy the report"));
    EXPECT_EQ(t.ui.clipboard, report);

    // No file chooser on this computer (the packages bring none): the record stays.
    if (!std::filesystem::exists("/usr/bin/zenity")) {
      ASSERT_TRUE(t.ui.click_on(*t.app, "Save report\u2026"));
      ASSERT_TRUE(t.frames_until([&] { return has_toast(t.app->state, std::string(files::no_chooser_text)); }))
          << "save job started: " << bool(t.app->crash_prompt->save_job);
      EXPECT_TRUE(std::filesystem::exists(crash_file(dir.path())));
    }

    // A newer crash of another start, written meanwhile, outlives the close.
    write_crash(dir.path(), crash_of("main", crash.at + 60));
    ASSERT_TRUE(t.ui.click_on(*t.app, "Don't send"));
    t.frame();
    EXPECT_FALSE(t.app->crash_prompt);
    EXPECT_FALSE(t.ui.shows("Quorvel stopped unexpectedly last time"));
    auto kept = load_crash_record(dir.path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->at, crash.at + 60);
  }
  // The next start shows that one; closing it removes the file.
  TestApp again({}, dir.path());
  for (int i = 0; i < 3; ++i) again.frame();
  ASSERT_TRUE(again.ui.click_on(*again.app, "Don't send"));
  again.frame();
  EXPECT_FALSE(std::filesystem::exists(crash_file(dir.path())));
  TestApp clean({}, dir.path());
  clean.frame();
  EXPECT_FALSE(clean.app->crash_prompt);
}

// The sign-in pane's texts wrap inside their card, whatever the step: a
// long address, the already-set-up note, the approval note with a long
// name; the card's inside ends 16 points in from the 460-point column.
TEST(App, TheSignInPanesTextsKeepToTheirCard) {
  struct Case {
    const char* step;
    std::function<void(DesktopApp&)> set;
    std::string shown;
  };
  const Case cases[] = {
      {"the code was sent",
       [](DesktopApp& app) {
         app.state.link.state = {LinkStatus::email_code, "ann.marie.longname@example.com", std::nullopt};
       },
       "Look in the spam folder too."},
      {"already set up here",
       [](DesktopApp& app) {
         app.state.link.email_offered = true;
         app.sign_in.already_set_up = true;
       },
       "Sign in with your own account, or ask an admin for an invite."},
      {"signed in, waiting for the approval",
       [](DesktopApp& app) {
         app.state.link.state = {LinkStatus::connecting, {}, std::nullopt};
         app.state.link.my_name = "anns-second-laptop-in-the-office";
       },
       "approve anns-second-laptop-in-the-office."},
  };
  for (const auto& c : cases) {
    TestApp t;
    c.set(*t.app);
    testing::PageOnly only(*t.app, welcome_page);
    for (int i = 0; i < 3; ++i) t.ui.frame(only);
    ASSERT_TRUE(t.ui.shows(c.shown)) << c.step;
    const DrawnItem* tagline = nullptr;
    for (const auto& i : drawn_items())
      if (i.label == "All your machines, one quorum away") tagline = &i;
    ASSERT_TRUE(tagline) << c.step;
    const float scale = ui_fonts().body->FontSize / 14.f;
    const float inside = tagline->min.x + 16 * scale, inner_right = tagline->min.x + (460 - 16) * scale;
    for (const auto& i : drawn_items())
      if (i.min.x >= inside - 1 && i.min.y > tagline->max.y)
        EXPECT_LE(i.max.x, inner_right + 1) << c.step << ": " << i.label;
  }
  TestApp t;
  cases[0].set(*t.app);
  EXPECT_TRUE(testing::picture_in_window("sign-in-code-sent", [&] { welcome_page(*t.app, *frame_context()); }));
}

// A report saved where the person chose (zenity, as the desktop offers it)
// holds the report as the dialog showed it, the offer ends, and the toast
// says where the report is and what to do with it.
TEST(App, ASavedProblemReportSaysWhatToDoWithIt) {
  quorvel::testing::TempDir dir;
  write_crash(dir.path(), crash_of("main", 1766271600));
  const auto bin = dir.path() / "bin", saved = dir.path() / "report.txt";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' '" << saved.string() << "'\n";
  std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::EnvFor on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  testing::EnvFor display("DISPLAY", ":1234");
  testing::EnvFor no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  TestApp t({}, dir.path());
  for (int i = 0; i < 3; ++i) t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "See what's sent"));
  for (int i = 0; i < 3; ++i) t.frame();
  ASSERT_TRUE(t.app->crash_prompt && t.app->crash_prompt->report);
  const std::string shown = *t.app->crash_prompt->report;
  EXPECT_TRUE(t.ui.shows(shown));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save report\u2026"));
  const std::string said =
      "The report is saved as " + saved.string() + ". Attach it to an email to whoever looks after Quorvel for you.";
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t.app->state, said); }));
  EXPECT_EQ(quorvel::testing::file_text(saved), shown);
  EXPECT_NE(shown.find("Quorvel problem report, format 1"), std::string::npos);
  EXPECT_FALSE(t.app->crash_prompt) << "the offer ends with the save";
  t.frame();
  EXPECT_FALSE(t.ui.shows("Quorvel stopped unexpectedly last time"));
  EXPECT_FALSE(std::filesystem::exists(crash_file(dir.path())));
}

// Every character of the report shows where it stands, on every line: the
// report drawn as the dialog draws it differs, line by line, from the same
// text with blanks in place of its hyphens (or its underscores). Thin
// strokes of a font drawn at another size than it was built at vanish on
// some lines, and the report then reads as if scrubbed again.
TEST(App, TheReportShowsItsThinCharactersOnEveryLine) {
  constexpr int lines = 24;
  HeadlessUi frames(1280, 800);  // the context the pictures hand back to
  for (const char thin : {'-', '_'}) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += fmt::format("{:02} 2027{}01{}02 build{}box{}7\n", i, thin, thin, thin, thin);
    std::string blank = text;
    std::replace(blank.begin(), blank.end(), thin, ' ');
    std::vector<std::uint8_t> drawn, blanked;
    const std::string name = thin == '-' ? "problem-report-hyphens" : "problem-report-underscores";
    ASSERT_TRUE(testing::picture_in_window(name, [&] { problem_report_box(text); }, &drawn));
    ASSERT_TRUE(testing::picture_in_window(name + "-blank", [&] { problem_report_box(blank); }, &blanked));
    ASSERT_EQ(drawn.size(), blanked.size());
    // The rows of pixels where the two differ, in runs: one for each line.
    const auto differs = [&](std::size_t row) {
      for (std::size_t x = 0; x < testing::picture_width; ++x)
        for (std::size_t c = 0; c < 3; ++c) {
          const std::size_t i = (row * testing::picture_width + x) * 4 + c;
          if (std::abs(int(drawn[i]) - int(blanked[i])) > 60) return true;
        }
      return false;
    };
    int runs = 0;
    bool before = false;
    for (std::size_t row = 0; row < testing::picture_height; ++row) {
      const bool now = differs(row);
      runs += now && !before;
      before = now;
    }
    EXPECT_EQ(runs, lines) << "lines showing their '" << thin << "'";
  }
}

// The report hides the names this app met on the network as well, and
// shows the newer names once they are known.
TEST(App, TheProblemReportTakesOutTheNamesThisAppKnows) {
  quorvel::testing::TempDir dir;
  auto crash = crash_of("main", 1766271600);
  crash.log = "INFO quorvel: connected to build-box-7 at 10.1.2.3\nWARN quorvel: lost build-box-7 and lab-printer\n";
  write_crash(dir.path(), crash);
  TestApp t({}, dir.path());
  add_report_name(t.app->report_names, "build-box-7", "device");
  for (int i = 0; i < 3; ++i) t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "See what's sent"));
  for (int i = 0; i < 3; ++i) t.frame();
  ASSERT_TRUE(t.app->crash_prompt && t.app->crash_prompt->report);
  std::string report = *t.app->crash_prompt->report;
  EXPECT_EQ(report.find("build-box-7"), std::string::npos) << report;
  EXPECT_EQ(report.find("10.1.2.3"), std::string::npos) << report;
  EXPECT_NE(report.find("The last 2 lines of the app log"), std::string::npos) << report;
  EXPECT_NE(report.find("lab-printer"), std::string::npos) << "not known yet: " << report;
  add_report_name(t.app->report_names, "lab-printer", "host");
  t.frame();
  report = *t.app->crash_prompt->report;
  EXPECT_EQ(report.find("lab-printer"), std::string::npos) << report;
  EXPECT_EQ(report.find("build-box-7"), std::string::npos) << report;
}

TEST(App, ToastsKeepTheFourNewestInTheirColoursAndTimes) {
  TestApp t;
  const auto before = std::chrono::steady_clock::now();
  error_toast(t.app->state, "one");
  success_toast(t.app->state, "two");
  auto& toasts = t.app->state.toasts;
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0].colour, (Rgba{242, 125, 133}));
  EXPECT_EQ(toasts[1].colour, (Rgba{123, 216, 143}));
  EXPECT_GE(toasts[0].expires - before, std::chrono::seconds(9));
  EXPECT_LT(toasts[0].expires - before, std::chrono::seconds(10));
  EXPECT_GE(toasts[1].expires - before, std::chrono::seconds(4));
  EXPECT_LT(toasts[1].expires - before, std::chrono::seconds(5));
  // The same text again moves to the end; past four the oldest go.
  error_toast(t.app->state, "three");
  error_toast(t.app->state, "one");
  error_toast(t.app->state, "four");
  error_toast(t.app->state, "five");
  std::vector<std::string> texts;
  for (const auto& toast : toasts) texts.push_back(toast.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"three", "one", "four", "five"}));
  // Each toast's box is its only frame: the window that holds them has none.
  ASSERT_TRUE(t.frame());
  const ImGuiWindow* window = ImGui::FindWindowByName("toasts");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->Active);
  EXPECT_EQ(window->WindowBorderSize, 0.0f);
}

TEST(App, MachinesAddedByIdAreSavedAndShown) {
  TestApp t;
  t.frame();
  post_presence_request(*t.presence, *t.ui.repaint, TrayAction{TrayKind::machines});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add by ID"));
  // A dialog finds its place in its second frame.
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("Add a machine by ID"));
  const std::string id = crypto::format_endpoint_id(crypto::SecretKey::generate().public_key());
  t.app->machines.add_by_id->id = "  " + id + " ";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add"));
  t.frame();
  ASSERT_EQ(t.app->machines.hosts.size(), 1u);
  EXPECT_EQ(t.app->machines.hosts[0].endpoint, id);
  EXPECT_EQ(t.app->machines.hosts[0].name, id.substr(0, 8) + "\u2026" + id.substr(58));
  auto saved = load_hosts_file(t.state_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, t.app->machines.hosts);
  EXPECT_TRUE(t.ui.shows("Outside your network"));

  // When the file cannot be written, the new machine stays in the list for
  // this run and a red toast says so.
  const auto file = t.state_dir / hosts_file_name;
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  t.app->machines.add_by_id = MachinesPage::AddById{"web-2", crypto::format_endpoint_id(
                                                                 crypto::SecretKey::generate().public_key())};
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add"));
  t.frame();
  EXPECT_EQ(t.app->machines.hosts.size(), 2u);
  EXPECT_FALSE(t.app->machines.add_by_id);
  ASSERT_FALSE(t.app->state.toasts.empty());
  EXPECT_EQ(t.app->state.toasts.back().text.rfind("Could not save machines: ", 0), 0u) << t.app->state.toasts.back().text;
  EXPECT_EQ(t.app->state.toasts.back().colour, colour::error);
}

namespace quit {

// What a test leaves running in the app before it asks to quit.
enum class Work { nothing, unsaved_editor, running_copy };

void leave_running(DesktopApp& app, Work work) {
  if (work == Work::unsaved_editor) {
    files::EditorPane editor;
    editor.path = "/home/ann/notes.txt";
    editor.name = "notes.txt";
    editor.loaded = true;
    editor.saved_text = "as saved";
    editor.buffer = "as saved, and typed since";
    app.files.editor = std::move(editor);
  } else if (work == Work::running_copy) {
    files::Transfer copy;
    copy.name = "backup.tar";
    copy.progress->state = files::transfer_state::Running{};
    app.files.transfers.transfers.push_back(std::move(copy));
  }
}

enum class Ask { close_button, tray_quit, leave_network };

// Asks to quit (or leave) and gives the question's text, or nothing when
// the app went ahead without one.
std::optional<std::string> ask(TestApp& t, Ask how) {
  switch (how) {
    case Ask::close_button:
      t.ui.close_request = true;
      break;
    case Ask::tray_quit:
      post_presence_request(*t.presence, *t.ui.repaint, TrayAction{TrayKind::quit});
      break;
    case Ask::leave_network:
      t.app->state.events.push_back(app_event::LeftNetwork{});
      break;
  }
  for (int i = 0; i < 3; ++i)
    if (!t.frame()) break;
  if (t.app->presence.leave == LeaveDialog::quit) {
    EXPECT_TRUE(t.ui.shows("Quit Quorvel?"));
    return t.app->what_quitting_ends();
  }
  if (t.app->leave_network_asked) {
    EXPECT_TRUE(t.ui.shows("Leave the network?"));
    return t.app->what_quitting_ends();
  }
  return std::nullopt;
}

}  // namespace quit

// Without a tray (as under Wayland) and from the tray's Quit, quitting asks
// exactly when something would be lost and names it; so does leaving the
// network. With nothing running the app quits (or leaves) at once.
TEST(App, QuitAndLeaveAskExactlyWhenSomethingWouldBeLost) {
  using quit::Ask;
  using quit::Work;
  struct Case {
    Ask how;
    Work work;
    std::optional<std::string> question;
  };
  const std::string editor = "Your changes to \u201cnotes.txt\u201d are not saved.";
  const std::string copy = "1 file is still being copied.";
  const Case cases[] = {
      {Ask::close_button, Work::nothing, std::nullopt},  {Ask::close_button, Work::unsaved_editor, editor},
      {Ask::close_button, Work::running_copy, copy},     {Ask::tray_quit, Work::nothing, std::nullopt},
      {Ask::tray_quit, Work::unsaved_editor, editor},    {Ask::tray_quit, Work::running_copy, copy},
      {Ask::leave_network, Work::nothing, std::nullopt}, {Ask::leave_network, Work::unsaved_editor, editor},
      {Ask::leave_network, Work::running_copy, copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ask " << static_cast<int>(c.how) << ", work " << static_cast<int>(c.work));
    TestApp t;
    t.app->full_layout = true;
    t.frame();
    quit::leave_running(*t.app, c.work);
    EXPECT_EQ(quit::ask(t, c.how), c.question);
    if (c.how == Ask::leave_network) {
      // Asked, the editor and the copy are still there; else the leave went through.
      EXPECT_EQ(t.app->files.editor.has_value(), c.work == Work::unsaved_editor);
      EXPECT_EQ(t.app->full_layout, c.question.has_value());
    } else {
      EXPECT_EQ(t.app->quitting, !c.question) << "nothing to lose: the app quits";
    }
  }
}

// Over an open shell on a machine of the network, each request asks and
// names it; answered with "Keep running" or "Stay", the app and its network
// stay as they were.
TEST(App, QuitAndLeaveAskOverAnOpenShell) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", s.machine->id(), std::nullopt});
  t.frame();
  TerminalPane& pane = *t.app->terminals.tabs.at(0).panes[0];
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; }));
  for (const auto how : {quit::Ask::close_button, quit::Ask::tray_quit, quit::Ask::leave_network}) {
    SCOPED_TRACE(static_cast<int>(how));
    EXPECT_EQ(quit::ask(t, how), "1 shell is open on nas. It and everything running in it will stop.");
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, how == quit::Ask::leave_network ? "Stay" : "Keep running"));
    t.frame();
    EXPECT_EQ(t.app->presence.leave, LeaveDialog::none);
    EXPECT_FALSE(t.app->leave_network_asked);
    EXPECT_FALSE(t.app->quitting);
    EXPECT_TRUE(t.app->state.link.network_id) << "still in the network";
    EXPECT_EQ(pane.session.status().state, ShellState::running);
  }
  EXPECT_EQ(s.stop(), 0);
}

// A tab of panes on `machine` whose shells stand in `state`, with no task
// behind them: nothing changes the state but the test.
void add_tab(TerminalsPage& page, const std::string& machine, int panes, ShellState state) {
  TerminalTab tab;
  for (int i = 0; i < panes; ++i) {
    auto pane = std::make_unique<TerminalPane>();
    pane->id = ++page.next_id;
    pane->name = machine;
    auto session = std::make_shared<ShellSession>();
    session->set_status({.state = state});
    pane->session = ShellHandle(std::move(session), Channel<proto::ShellInput>(8), std::nullopt);
    if (i == 0) {
      tab.tree = SplitNode::make_leaf(pane->id);
      tab.focused = pane->id;
    } else {
      insert_split(*tab.tree, tab.panes.back()->id, SplitDirection::right, pane->id);
    }
    tab.panes.push_back(std::move(pane));
  }
  tab.id = ++page.next_id;
  page.tabs.push_back(std::move(tab));
}

// A shell still starting, running or reconnecting after a blip of the
// network is alive: each road out (the close button without a tray, the
// tray's Quit, leaving the network, an admin's "update now") asks over it
// and names the machines in order, and closing a tab of two such shells
// asks first. An ended shell counts for nothing.
TEST(App, QuitLeaveUpdateAndATabsCloseAskOverEveryShellStillAlive) {
  using quit::Ask;
  const std::pair<ShellState, bool> states[] = {{ShellState::connecting, true}, {ShellState::running, true},
                                                {ShellState::reconnecting, true}, {ShellState::exited, false},
                                                {ShellState::failed, false},     {ShellState::lost, false}};
  const std::string question = "3 shells are open on db and web. They and everything running in them will stop.";
  for (const auto& [state, alive] : states) {
    SCOPED_TRACE(static_cast<int>(state));
    auto open = [&](TestApp& t) {
      t.app->full_layout = true;
      add_tab(t.app->terminals, "web", 2, state);
      add_tab(t.app->terminals, "db", 1, state);
      add_tab(t.app->terminals, "api", 1, ShellState::exited);
      t.frame();
    };
    for (const auto how : {Ask::close_button, Ask::tray_quit, Ask::leave_network}) {
      SCOPED_TRACE(static_cast<int>(how));
      TestApp t;
      open(t);
      EXPECT_EQ(quit::ask(t, how), alive ? std::optional<std::string>(question) : std::nullopt);
    }
    {
      // An admin's "update now" waits for the person when this is not empty.
      TestApp t;
      open(t);
      EXPECT_EQ(t.app->what_quitting_ends(), alive ? std::optional<std::string>(question) : std::nullopt);
    }
    TestApp t;
    open(t);
    t.app->state.events.push_back(app_event::OpenPage{Page::terminals});
    t.frame();
    t.app->terminals.active = 0;
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, "Close this tab"));
    t.frame();
    t.frame();
    EXPECT_EQ(t.ui.shows("Close 2 terminals?"), alive);
    EXPECT_EQ(t.app->terminals.tabs.size(), alive ? 3u : 2u);
  }
}

// Quitting with something to lose: the amber text alone, "Quit" first in
// red, and Enter decides nothing; "Keep running" only closes the question.
// Closing the window with a tray: the introduction, and Enter keeps the app
// in the tray and stores that choice; Escape stores nothing.
TEST(App, TheLeaveDialogsLayoutsAndTheirEnterRule) {
  {
    TestApp t;
    t.app->full_layout = true;
    t.frame();
    quit::leave_running(*t.app, quit::Work::unsaved_editor);
    ASSERT_TRUE(quit::ask(t, quit::Ask::close_button));
    EXPECT_FALSE(t.ui.shows("Quorvel can stay in the tray")) << "no introduction when quitting";
    const auto& items = drawn_items();
    std::vector<std::string> buttons;
    for (const auto& item : items)
      if (item.clickable && (item.label == "Quit" || item.label == "Keep running")) buttons.push_back(item.label);
    EXPECT_EQ(buttons, (std::vector<std::string>{"Quit", "Keep running"}));
    t.ui.key(ImGuiKey_Enter, true);
    t.frame();
    t.ui.key(ImGuiKey_Enter, false);
    t.frame();
    EXPECT_FALSE(t.app->quitting) << "Enter does not quit over unsaved work";
    EXPECT_EQ(t.app->presence.leave, LeaveDialog::quit);
    ASSERT_TRUE(t.ui.click_on(*t.app, "Keep running"));
    t.frame();
    EXPECT_EQ(t.app->presence.leave, LeaveDialog::none);
    EXPECT_FALSE(t.app->presence.hidden) << "keep in the quit question only closes it";
    EXPECT_FALSE(t.app->state.settings.prefs.keep_running_chosen);
  }
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "escape" : "enter");
    TestApp t;
    t.app->full_layout = true;
    // A tray shows this app's icon.
    t.app->presence.tray_failed = false;
    t.frame();
    t.ui.close_request = true;
    t.frame();
    t.frame();
    ASSERT_EQ(t.app->presence.leave, LeaveDialog::keep_running);
    EXPECT_TRUE(t.ui.shows("Quorvel can stay in the tray when you close the window"));
    t.ui.key(escape ? ImGuiKey_Escape : ImGuiKey_Enter, true);
    t.frame();
    t.ui.key(escape ? ImGuiKey_Escape : ImGuiKey_Enter, false);
    t.frame();
    EXPECT_EQ(t.app->presence.leave, LeaveDialog::none);
    EXPECT_FALSE(t.app->quitting);
    EXPECT_EQ(t.app->presence.hidden, !escape);
    const auto saved = load_prefs_file(t.state_dir);
    EXPECT_EQ(saved.keep_running_chosen, !escape);
    EXPECT_EQ(saved.keep_running, !escape || Prefs{}.keep_running);
  }
}

// Started hidden (autostart, the restart after an update), the window is
// told to stay invisible in its first three frames; the first time it comes
// back it lies in the middle of the monitor, and only that time.
TEST(App, AWindowStartedHiddenIsCentredWhenItIsFirstShown) {
  TestApp t(AppOptions{.hidden = true});
  t.ui.monitor = ScreenSize{1920, 1080};
  for (int i = 0; i < 4; ++i) t.frame();
  EXPECT_EQ(t.ui.commands, std::vector<WindowCommand>(3, WindowCommand::invisible));
  EXPECT_TRUE(t.app->presence.hidden);
  EXPECT_FALSE(t.ui.moved_to);
  t.ui.commands.clear();
  post_presence_request(*t.presence, *t.ui.repaint, app_request::Show{});
  t.frame();
  ASSERT_FALSE(t.ui.commands.empty());
  EXPECT_EQ(t.ui.commands.front(), WindowCommand::visible);
  ASSERT_TRUE(t.ui.moved_to);
  EXPECT_FLOAT_EQ(t.ui.moved_to->width, (1920 - 1280) / 2.f);
  EXPECT_FLOAT_EQ(t.ui.moved_to->height, (1080 - 800) / 2.f);
  EXPECT_FALSE(t.app->presence.hidden);
  // A monitor smaller than the window: its corner, never off the screen.
  t.ui.moved_to.reset();
  t.app->hide_window(t.ui);
  t.frame();
  post_presence_request(*t.presence, *t.ui.repaint, app_request::Show{});
  t.frame();
  EXPECT_FALSE(t.ui.moved_to) << "placed once";

  TestApp small(AppOptions{.hidden = true});
  small.ui.monitor = ScreenSize{1024, 600};
  small.frame();
  post_presence_request(*small.presence, *small.ui.repaint, app_request::Show{});
  small.frame();
  ASSERT_TRUE(small.ui.moved_to);
  EXPECT_FLOAT_EQ(small.ui.moved_to->width, 0);
  EXPECT_FLOAT_EQ(small.ui.moved_to->height, 0);
}

}  // namespace
}  // namespace quorvel::desktop
