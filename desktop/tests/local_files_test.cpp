// Days typed into a field, the download folder of the user's folder
// settings, and a file's folder opened (with real programs standing in for
// the file manager).

#include "desktop/activity/activity_export.hpp"
#include "desktop/files/local_files.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/netset/days_field.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/tests/temp_dir.hpp"
#include "desktop/tests/env_for.hpp"

namespace quorvel::desktop {
namespace {

using testing::EnvFor;

TEST(SmallHelpers, DaysTypedIntoAField) {
  struct Case {
    std::string text;
    std::string want;  // the seconds, or the error's text
  };
  const std::string not_days = "enter a number of days";
  const std::string too_long = "that is too long: at most 36500 days";
  const Case cases[] = {
      {" 30 ", "2592000"},
      {"+7", "604800"},
      {"0", "0"},
      {"\t007\n", "604800"},
      {"36500", "3153600000"},  // 100 years, the most access lasts
      {"36501", too_long},
      {"99999999999999", too_long},
      {"213503982334601", too_long},
      {"18446744073709551615", too_long},
      {"18446744073709551616", not_days},  // past 64 bits
      {"-1", not_days},
      {"1.5", not_days},
      {"", not_days},
      {"   ", not_days},
      {"+", not_days},
      {"-", not_days},
      {"++1", not_days},
      {"1 2", not_days},
      {"٣", not_days},
  };
  for (const auto& c : cases) {
    auto got = parse_days(c.text);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), c.want) << "'" << c.text << "'";
  }
}

TEST(SmallHelpers, PathsInTheHomeFolderAreShownFromTilde) {
  const std::optional<std::filesystem::path> home("/home/me");
  EXPECT_EQ(tilde_path("/home/me/Downloads", home), "~/Downloads");
  EXPECT_EQ(tilde_path("/home/me/Downloads/r.txt", home), "~/Downloads/r.txt");
  EXPECT_EQ(tilde_path("/home/me", home), "/home/me");
  EXPECT_EQ(tilde_path("/home/me2/x", home), "/home/me2/x");
  EXPECT_EQ(tilde_path("/tmp/x", home), "/tmp/x");
  EXPECT_EQ(tilde_path("/home/me/Downloads", std::nullopt), "/home/me/Downloads");
  // Bytes that are not UTF-8 show as U+FFFD, inside the home folder and out.
  EXPECT_EQ(tilde_path("/home/me/r\xe9sum\xe9.txt", home), "~/r\uFFFDsum\uFFFD.txt");
  EXPECT_EQ(tilde_path("/srv/\xff", home), "/srv/\uFFFD");
  EXPECT_EQ(tilde_path("/srv/\xff", std::nullopt), "/srv/\uFFFD");
}

// user-dirs.dirs as the Files page reads it for its download folder, and
// the folder an activity export goes to: that one only a folder that is
// there, else the home folder.
TEST(SmallHelpers, TheDownloadFolderOfTheUserFolderSettings) {
  const quorvel::testing::TempDir dir;
  const std::filesystem::path home = dir / "home", fetched = home / "Fetched", elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(fetched);
  std::filesystem::create_directories(elsewhere);
  struct Case {
    std::string name;
    std::optional<std::string> dirs;  // the file's text; none: no file
    std::optional<std::filesystem::path> settings, export_folder;
    bool in_home_config = false;  // ~/.config, no XDG_CONFIG_HOME
    bool with_home = true;
  };
  const Case cases[] = {
      {"from the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", fetched, fetched},
      {"in ~/.config", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", fetched, fetched, true},
      {"a whole path, unquoted", "XDG_DOWNLOAD_DIR=" + elsewhere.string() + "\n", elsewhere, elsewhere},
      {"among other entries",
       "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", fetched,
       fetched},
      {"lines ending in CR LF", "XDG_DESKTOP_DIR=\"$HOME\"\r\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\r\n", fetched,
       fetched},
      {"blanks around the entry", "  XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\t\n", fetched, fetched},
      {"a folder that is not there", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", home / "Gone", home},
      {"a relative path", "XDG_DOWNLOAD_DIR=\".\"\n", std::nullopt, home},
      {"an empty value", "XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt, home},
      {"no entry", "XDG_DESKTOP_DIR=\"$HOME/Fetched\"\n", std::nullopt, home},
      {"no file", std::nullopt, std::nullopt, home},
      {"$HOME without a home folder", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path config = c.in_home_config ? home / ".config" : dir / "config";
    std::filesystem::remove_all(home / ".config");
    std::filesystem::remove_all(dir / "config");
    std::filesystem::create_directories(config);
    if (c.dirs) std::ofstream(config / "user-dirs.dirs") << *c.dirs;
    const EnvFor home_env("HOME", c.with_home ? std::optional(home.string()) : std::nullopt);
    const EnvFor config_env("XDG_CONFIG_HOME", c.in_home_config ? std::nullopt : std::optional(config.string()));
    EXPECT_EQ(files::xdg_download_dir(), c.settings);
    EXPECT_EQ(download_folder(), c.export_folder);
  }
}

TEST(SmallHelpers, OpeningAFilesFolder) {
  quorvel::testing::TempDir dir;
  const auto file = dir.path() / "report.txt";
  std::ofstream(file) << "x";
  const std::string folder = dir.path().string();

  struct Case {
    std::filesystem::path path;
    std::string opener;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {file, "true", ""},
      // cat of a folder fails with the folder's name: the parent was given.
      {file, "cat", "Could not open the folder. cat: " + folder + ": Is a directory"},
      {file, "false", "Could not open the folder. "},
      {file, "no-such-opener", "Could not open the folder: `no-such-opener` is not installed (looked in "
                               "/usr/sbin:/usr/bin:/sbin:/bin)"},
      // Nothing is started for a path that is gone.
      {dir.path() / "gone.txt", "no-such-opener", (dir.path() / "gone.txt").string() + " is no longer there"},
  };
  for (const auto& c : cases) {
    auto got = open_folder(c.path, c.opener);
    EXPECT_EQ(got ? std::string() : got.error().text(), c.want) << c.opener;
  }
}

}  // namespace
}  // namespace quorvel::desktop
