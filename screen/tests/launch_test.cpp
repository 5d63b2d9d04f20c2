// Finding the seat user's display through a stand-in of the seat and session
// files and of /proc, and starting the helper as that user in the daemon's
// environment and without its supplementary groups (needs root: it changes
// owners).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/tests/temp_dir.hpp"
#include "screen/launch.hpp"

namespace quorvel::screen {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Places {
  quorvel::testing::TempDir dir;
  SessionPlaces places;
  Places() {
    places.seats = dir.path() / "seats";
    places.sessions = dir.path() / "sessions";
    places.proc = dir.path() / "proc";
    places.own_display = std::optional<std::string>{};
    places.own_uid = 0;
    fs::create_directories(places.proc);
  }
  // A process of `uid` with the environment `env` (NUL-separated entries).
  void process(const std::string& pid, std::uint32_t uid, std::uint32_t gid, const std::string& env) {
    write(places.proc / pid / "environ", env);
    ASSERT_EQ(::chown((places.proc / pid).c_str(), uid, gid), 0);
  }
  void seat(const std::string& session, const std::string& uid_line) {
    write(places.seats / "seat0", "# stand-in\nNAME=seat0\nACTIVE=" + session + "\n");
    write(places.sessions / session, "UID=" + uid_line + "\nUSER=someone\n");
  }
};

using namespace std::string_literals;

TEST(ScreenLaunch, RootTakesTheDisplayOfTheSeatsUserAndRunsAsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Places p;
  p.seat("c2", "1000");
  const auto xauth = p.dir.path() / "xauth";
  write(xauth, "cookie");
  ASSERT_EQ(::chown(xauth.c_str(), 1000, 1000), 0);
  p.process("10", 1000, 1000, "HOME=/home/a\0DISPLAY=:1\0XAUTHORITY="s + xauth.string() + "\0"s);
  p.process("11", 1000, 1000, "DISPLAY=:1\0"s);
  p.process("12", 1000, 1000, "DISPLAY=:1\0XAUTHORITY="s + xauth.string() + "\0"s);
  p.process("13", 0, 0, "DISPLAY=:0\0"s);            // root's own: never
  p.process("14", 1001, 1001, "DISPLAY=:5\0"s);      // another user's
  p.process("15", 1000, 1000, "DISPLAY=host:2\0"s);  // not a local display
  const SessionDisplay found = find_session_display(p.places);
  EXPECT_FALSE(found.refused);
  EXPECT_EQ(found.environment, (std::vector<std::pair<std::string, std::string>>{
                                   {"DISPLAY", ":1"}, {"XAUTHORITY", xauth.string()}}));
  EXPECT_EQ(found.uid, 1000u);
  EXPECT_EQ(found.gid, 1000u);
}

TEST(ScreenLaunch, RootWithoutAKnownSeatUserOrTheirDisplayShowsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::function<void(Places&)> seat;
  };
  const std::vector<Case> cases{
      {"no seat file", [](Places&) {}},
      {"a session name that climbs", [](Places& p) { p.seat("../x", "1000"); }},
      {"a bad number", [](Places& p) { p.seat("c1", "10x"); }},
      {"an overflowing number", [](Places& p) { p.seat("c1", "4294967296"); }},
      {"root at the seat", [](Places& p) { p.seat("c1", "0"); }},
      {"the seat's user without a display", [](Places& p) { p.seat("c1", "1001"); }},
  };
  for (const auto& c : cases) {
    Places p;
    c.seat(p);
    p.process("20", 1000, 1000, "DISPLAY=:1\0"s);
    p.process("21", 1001, 1001, "HOME=/home/b\0"s);
    const SessionDisplay found = find_session_display(p.places);
    EXPECT_TRUE(found.refused) << c.name;
    auto started = start_screen_helper("/bin/true", false, std::nullopt, p.places);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), no_seat_user_text) << c.name;
  }
}

TEST(ScreenLaunch, ADaemonInsideASessionKeepsItsOwnDisplay) {
  Places p;
  p.places.own_display = std::optional<std::string>(":7");
  p.places.own_xauthority = std::optional<std::string>("/tmp/a");
  p.seat("c1", "1000");
  const SessionDisplay found = find_session_display(p.places);
  EXPECT_EQ(found.environment, (std::vector<std::pair<std::string, std::string>>{
                                   {"DISPLAY", ":7"}, {"XAUTHORITY", "/tmp/a"}}));
  EXPECT_FALSE(found.uid);
}

TEST(ScreenLaunch, TheHelperRunsAsTheSeatUserWithoutTheDaemonsGroupsInTheDaemonsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Places p;
  p.seat("c3", "65534");
  p.process("30", 65534, 65534, "DISPLAY=:3\0SECRET=x\0"s);
  // A stand-in helper that tells who it is and what it was given.
  const auto program = p.dir.path() / "helper.sh";
  write(program, "#!/bin/sh\necho \"$(/usr/bin/id -u) $(/usr/bin/id -g) [$(/usr/bin/id -G)] $*\"\n/usr/bin/env\n");
  ::chmod(program.c_str(), 0755);
  ::chmod(p.dir.path().c_str(), 0755);
  // The daemon holds a supplementary group that the helper must not keep.
  std::vector<gid_t> had(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  had.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(had.size()), had.data()), 0)));
  const gid_t extra[] = {0, 4};
  ASSERT_EQ(::setgroups(2, extra), 0);
  // What the daemon's own environment holds: one of its settings, and a
  // display and authority file of its own that are not the seat's.
  ::setenv("QV_LAUNCH_MARK", "kept", 1);
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("XAUTHORITY", "/root/.Xauthority", 1);
  auto started = start_screen_helper(program, true, 2u, p.places);
  ::unsetenv("QV_LAUNCH_MARK");
  ::unsetenv("DISPLAY");
  ::unsetenv("XAUTHORITY");
  ::setgroups(had.size(), had.data());
  ASSERT_TRUE(started) << started.error().text();
  ::close(started->stdin_fd);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(started->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(started->stdout_fd);
  int status = 0;
  ::waitpid(started->pid, &status, 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), "65534 65534 [65534] screen-helper --view-only --monitor 2");
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  EXPECT_NE(out.find("\nDISPLAY=:3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nQV_LAUNCH_MARK=kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nHOME="s + nobody->pw_dir + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nUSER="s + nobody->pw_name + "\n"), std::string::npos) << out;
  // The user's other variables stay theirs; the daemon's display is not the seat's.
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find(":99"), std::string::npos) << out;
  EXPECT_EQ(out.find("XAUTHORITY"), std::string::npos) << out;
}

TEST(ScreenLaunch, AProgramThatCannotStartIsTheSystemsError) {
  Places p;
  p.places.own_display = std::optional<std::string>(":7");
  auto started = start_screen_helper(p.dir.path() / "missing", false, std::nullopt, p.places);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace quorvel::screen
