// The file choosers against a stand-in of the desktop portal on a private
// session bus: what each request asks the portal, how its answer becomes
// local paths, a cancelled dialog, and a bus where no chooser answers. Then
// the Files page's Upload and Download buttons through the portal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <SDL_keycode.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/files/portal_chooser.hpp"
#include "desktop/state/jobs.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/tests/file_bytes.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/session_bus.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::EnvFor;
using testing::SessionBus;

// The calls the stand-in was given, one JSON record each.
std::vector<nlohmann::json> portal_calls(const quorvel::testing::Program& portal) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(portal.out());
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("method")) out.push_back(std::move(record));
  }
  return out;
}

std::unique_ptr<quorvel::testing::Program> start_portal(SessionBus& bus, std::vector<std::string> args) {
  auto portal = bus.start("file_chooser_portal.py", std::move(args));
  if (!portal->wait_for_lines(1, std::chrono::seconds(30))) ADD_FAILURE() << portal->err();
  return portal;
}

TEST(FileChooser, FileAddressesBecomeLocalPaths) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///home/me/a.txt", "/home/me/a.txt"},
      {"file:///home/me/two%20words%C3%A9.txt", "/home/me/two words\u00e9.txt"},
      {"file://localhost/srv/x", "/srv/x"},
      {"file://other-host/srv/x", std::nullopt},
      {"https://example.com/x", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
  };
  for (const auto& [uri, want] : cases) {
    auto got = files::path_of_file_uri(uri);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, want) << uri;
  }
}

TEST(FileChooser, EachRequestAsksThePortalAndTakesItsAnswer) {
  SessionBus bus;
  Runtime rt;

  // No portal on the bus (and no zenity here): nobody could be asked.
  if (!fs::exists("/usr/bin/zenity")) {
    auto none = rt.block_on(files::choose_upload_files());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), files::no_chooser_text);
  }

  {
    auto portal = start_portal(
        bus, {"--answer", "file:///tmp/a%20b.txt", "--answer", "file:///x/y", "--answer", "https://example.com/z"});
    auto got = rt.block_on(files::choose_upload_files());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<fs::path>{"/tmp/a b.txt", "/x/y"})) << "only file addresses, in the portal's order";
    auto calls = portal_calls(*portal);
    ASSERT_EQ(calls.size(), 1u) << portal->out();
    EXPECT_EQ(calls[0]["method"], "OpenFile");
    EXPECT_EQ(calls[0]["title"], "Choose files to upload");
    EXPECT_EQ(calls[0]["options"]["multiple"], true);
    EXPECT_FALSE(calls[0]["options"].contains("directory"));
  }
  {
    auto portal = start_portal(bus, {"--answer", "file:///tmp/report%20one.txt"});
    auto got = rt.block_on(files::choose_save_path("/home/me/Downloads", "report one.txt"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, fs::path("/tmp/report one.txt"));
    auto calls = portal_calls(*portal);
    ASSERT_EQ(calls.size(), 1u) << portal->out();
    EXPECT_EQ(calls[0]["method"], "SaveFile");
    EXPECT_EQ(calls[0]["title"], "Save as");
    EXPECT_EQ(calls[0]["options"]["current_folder"], "/home/me/Downloads");
    EXPECT_EQ(calls[0]["options"]["current_name"], "report one.txt");
  }
  {
    auto portal = start_portal(bus, {"--answer", "file:///srv/data/in"});
    auto got = rt.block_on(files::choose_download_folder("/srv/data"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::optional<fs::path>("/srv/data/in"));
    auto calls = portal_calls(*portal);
    ASSERT_EQ(calls.size(), 1u) << portal->out();
    EXPECT_EQ(calls[0]["method"], "OpenFile");
    EXPECT_EQ(calls[0]["title"], "Choose a folder to download to");
    EXPECT_EQ(calls[0]["options"]["directory"], true);
    EXPECT_EQ(calls[0]["options"]["current_folder"], "/srv/data");
    EXPECT_EQ(calls[0]["options"]["current_name"], "/srv/data/");
  }
  {
    // A folder of another computer is no download folder here.
    auto portal = start_portal(bus, {"--answer", "file://elsewhere/srv"});
    auto got = rt.block_on(files::choose_download_folder("/srv/data"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::nullopt);
  }
  {
    // The person closes the dialog: nothing chosen, and nothing to tell.
    auto portal = start_portal(bus, {"--cancel"});
    auto got = rt.block_on(files::choose_save_path("", "x.txt"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::nullopt);
    auto calls = portal_calls(*portal);
    ASSERT_EQ(calls.size(), 1u) << portal->out();
    EXPECT_FALSE(calls[0]["options"].contains("current_folder")) << "an empty folder is no starting folder";
  }
}

// No portal on the bus: zenity found on the person's PATH (not only in the
// system's folders) asks, on a display; one that can show no dialog, or no
// display at all, is no chooser.
TEST(FileChooser, ZenityOnThePersonsPathAsksWhereNoPortalAnswers) {
  SessionBus bus;
  Runtime rt;
  quorvel::testing::TempDir dir;
  const fs::path asked = dir.path() / "asked";
  auto stand_in_zenity = [&](const std::string& body) {
    std::ofstream(dir.path() / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << asked.string() << "'\n"
                                         << body;
    fs::permissions(dir.path() / "zenity", fs::perms::owner_all);
  };
  const char* path = std::getenv("PATH");
  EnvFor on_path("PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  EnvFor display("DISPLAY", ":1234");

  stand_in_zenity("printf '/tmp/picked one.txt\\n/srv/two\\n'\n");
  auto got = rt.block_on(files::choose_upload_files());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<fs::path>{"/tmp/picked one.txt", "/srv/two"}));
  std::ifstream args_in(asked);
  const std::string args{std::istreambuf_iterator<char>(args_in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(args, "--file-selection\n--title=Choose files to upload\n--multiple\n--separator=\n\n");

  // A relative answer counts as none, for a save path as for a download
  // folder: it would land in the app's working folder. An absolute one is
  // taken as it came.
  for (const char* answer : {"notes/r.txt", "r.txt", "./r.txt"}) {
    stand_in_zenity(std::string("printf '") + answer + "\\n'\n");
    auto saved = rt.block_on(files::choose_save_path("/srv", "r.txt"));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, std::nullopt) << answer;
    auto folder = rt.block_on(files::choose_download_folder("/srv"));
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(*folder, std::nullopt) << answer;
  }
  stand_in_zenity("printf '/srv/notes/r.txt\\n'\n");
  auto saved = rt.block_on(files::choose_save_path("/srv", "r.txt"));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, std::optional<fs::path>("/srv/notes/r.txt"));
  // The problem report's save starts where the Files page downloads to, the
  // person's own download folder, not a folder named Downloads.
  {
    EnvFor config("XDG_CONFIG_HOME", dir.path().string());
    std::ofstream(dir.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (dir.path() / "dl").string() << "\"\n";
    auto report = rt.block_on(choose_save_location("quorvel-problem-report-2025-12-20.txt"));
    ASSERT_TRUE(report) << report.error().text();
    std::ifstream report_args(asked);
    const std::string asked_for{std::istreambuf_iterator<char>(report_args), std::istreambuf_iterator<char>()};
    EXPECT_NE(asked_for.find("--filename=" +
                             (files::init_downloads_folder() / "quorvel-problem-report-2025-12-20.txt").string()),
              std::string::npos)
        << asked_for;
  }

  stand_in_zenity("exit 255\n");
  auto failed = rt.block_on(files::choose_upload_files());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), files::no_chooser_text);

  fs::remove(asked);
  {
    EnvFor no_display("DISPLAY", std::nullopt);
    EnvFor no_wayland("WAYLAND_DISPLAY", std::nullopt);
    auto none = rt.block_on(files::choose_upload_files());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), files::no_chooser_text);
    EXPECT_FALSE(fs::exists(asked)) << "nothing to show a dialog on";
  }
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

bool transfers_done(testing::TestApp& t, std::size_t n) {
  return t.frames_until(
      [&] {
        auto& list = t.app->files.transfers.transfers;
        if (list.size() < n) return false;
        for (auto& tr : list) {
          std::lock_guard lock(tr.progress->mutex);
          if (!std::holds_alternative<files::transfer_state::Done>(tr.progress->state)) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
}

// The page's Upload button asks the portal for files and sends the one
// chosen; Download asks where to save and the file lands there.
TEST(FileChooser, TheFilesPageUploadsAndDownloadsWhatThePortalChose) {
  SessionBus bus;
  quorvel::testing::TempDir local;
  const fs::path folder = fs::temp_directory_path() / ("qv-chooser-page-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string up = random_bytes(300 * 1024 + 3, 11);
  { std::ofstream(local.path() / "chosen one.bin", std::ios::binary) << up; }

  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenFiles{"nas", id});
  ASSERT_TRUE(t.frames_until([&] {
    auto it = t.app->files.panes.find(id);
    return it != t.app->files.panes.end() && it->second.view.has_value();
  })) << s.machine->err();
  auto& pane = t.app->files.panes.at(id);
  // To the test's folder through the path bar.
  t.ui.input({.kind = InputEvent::Kind::key, .key = SDLK_l, .pressed = true, .ctrl = true});
  t.frame();
  t.ui.input({.kind = InputEvent::Kind::key, .key = SDLK_l, .pressed = false, .ctrl = true});
  t.frame();
  t.frame();
  t.ui.type_text(folder.string());
  t.frame();
  t.ui.key(ImGuiKey_Enter, true);
  t.frame();
  t.ui.key(ImGuiKey_Enter, false);
  ASSERT_TRUE(t.frames_until([&] { return pane.path == folder.string() && pane.view && !pane.new_folder; }))
      << pane.path;
  {
    auto portal = start_portal(bus, {"--answer", "file://" + (local.path() / "chosen%20one.bin").string()});
    ASSERT_TRUE(t.ui.click_on(*t.app, "Upload"));
    ASSERT_TRUE(transfers_done(t, 1));
    EXPECT_TRUE(bytes_of(folder / "chosen one.bin") == up) << "the upload's bytes";
    EXPECT_EQ(portal_calls(*portal).size(), 1u);
  }
  ASSERT_TRUE(t.frames_until([&] {
    if (!pane.view) return false;
    for (const auto& e : pane.view->entries)
      if (e.name == "chosen one.bin") return true;
    return false;
  }));
  // A local file of the remote one's name, changed since, is not the one
  // the person chose to save to.
  { std::ofstream(local.path() / "chosen one.bin", std::ios::binary) << "mine"; }
  {
    auto portal = start_portal(bus, {"--answer", "file://" + (local.path() / "back.bin").string()});
    // The filter selects the one row it leaves.
    t.ui.type_text("chosen");
    ASSERT_TRUE(t.frames_until([&] { return pane.view && pane.view->selected_files == 1; }))
        << "filter: " << pane.filter << ", rows: " << (pane.view ? pane.view->visible.size() : 0);
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, "Download"));
    ASSERT_TRUE(transfers_done(t, 2));
    EXPECT_TRUE(bytes_of(local.path() / "back.bin") == up) << "saved under the name chosen in the dialog";
    EXPECT_EQ(bytes_of(local.path() / "chosen one.bin"), "mine");
    auto calls = portal_calls(*portal);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], "SaveFile");
    EXPECT_EQ(calls[0]["options"]["current_name"], "chosen one.bin");
  }
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
