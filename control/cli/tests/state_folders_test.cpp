// The state folders of the programs that keep a device key or a membership,
// as each program meets them: one that other users may write, or that sits
// in a folder they may write without the sticky bit, is refused before
// anything goes into it (they could put a key of their own in place of the
// program's, or the folder of their own in place of the program's), a link
// leads to the folder it names, which is judged the same way, and the
// folders a program makes on the way to its own, under a folder such as
// /tmp that everybody may write, are its own alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel::control {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct ProgramCase {
  std::string program;
  // The arguments after --state-dir and the folder.
  std::vector<std::string> args;
  // Whether the command ends by itself once it has made its key.
  bool one_shot;
};

std::vector<std::string> with_state(const fs::path& state, const ProgramCase& c, const fs::path& dir) {
  std::vector<std::string> args{"--state-dir", state.string()};
  for (auto a : c.args) {
    if (a.starts_with("{dir}")) a = dir.string() + a.substr(5);
    args.push_back(a);
  }
  return args;
}

// The program's run to its end. One that still runs after a while (one that
// serves: it took the folder) is stopped, and its status is then that of a
// program that ran, where a refused one ends at once with 1.
quorvel::testing::Ran run_to_its_end(const fs::path& dir, std::vector<std::string> args,
                                     const std::map<std::string, std::string>& env, const std::string& program) {
  quorvel::testing::Program p(dir, std::move(args), env, program);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  quorvel::testing::Ran r;
  r.status = p.stop();
  r.out = p.out();
  r.err = p.err();
  return r;
}

TEST(StateFolders, EveryProgramThatKeepsAKeyRefusesAFolderOthersMayWriteAndMakesItsOwnPrivate) {
  const std::vector<ProgramCase> cases = {
      {"quorveld", {"id"}, true},
      {"quorveld", {"run"}, false},
      {"quorvel", {"--print-id"}, true},
      {"quorvel-control", {"id"}, true},
      {"quorvel-network", {"--pipe", "{dir}/network.pipe", "--net-pipe", "{dir}/no-net-pipe"}, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    quorvel::testing::TempDir dir;
    const std::map<std::string, std::string> env{{"QUORVEL_LOG", "\x01unset"}, {"SPDLOG_LEVEL", "\x01unset"}};

    const fs::path open = dir / "open";
    fs::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const auto refused = run_to_its_end(dir.path(), with_state(open, c, dir.path()), env, c.program);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(open.string() + " is not safe to use: other users can write to it"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::is_empty(open)) << "nothing goes into it";
    EXPECT_EQ(mode_of(open), 0777u) << "it is left for a person to look at";

    // Behind a link, given with or without a trailing "/": the folder it
    // names is judged, and so are the folders above (one that others may
    // write lets them rename the state folder away and put their own in its
    // place).
    const fs::path to_open = dir / "to-open";
    fs::create_directory_symlink(open, to_open);
    const fs::path open_parent = dir / "open-parent";
    fs::create_directory(open_parent);
    ASSERT_EQ(::chmod(open_parent.c_str(), 0777), 0);
    const std::pair<fs::path, fs::path> refusals[] = {
        {to_open, to_open},
        {to_open.string() + "/", to_open.string() + "/"},
        {open_parent / "state", open_parent},
    };
    for (const auto& [given, named] : refusals) {
      const auto refused_too = run_to_its_end(dir.path(), with_state(given, c, dir.path()), env, c.program);
      EXPECT_EQ(refused_too.status, 1) << given << "\n" << refused_too.err;
      EXPECT_NE(refused_too.err.find(named.string() + " is not safe to use: other users can write to it"),
                std::string::npos)
          << given << "\n" << refused_too.err;
    }
    EXPECT_TRUE(fs::is_empty(open)) << "nothing goes into it";
    EXPECT_FALSE(fs::exists(open_parent / "state" / "device.key"));

    if (!c.one_shot) continue;
    // A folder moved to another disk behind a link is the folder it names.
    const fs::path moved = dir / "disk" / "state";
    fs::create_directories(moved);
    const fs::path to_moved = dir / "to-moved";
    fs::create_directory_symlink(moved, to_moved);
    for (const fs::path& given : {to_moved, fs::path(to_moved.string() + "/")}) {
      fs::remove(moved / "device.key");
      const auto taken = quorvel::testing::run(dir.path(), with_state(given, c, dir.path()), env, c.program);
      EXPECT_EQ(taken.status, 0) << given << "\n" << taken.err;
      EXPECT_TRUE(fs::exists(moved / "device.key")) << given << "\n" << taken.err;
      EXPECT_EQ(mode_of(moved), 0700u) << given;
    }

    // Like /tmp: anybody may make a folder here, nobody may move another's.
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path state = shared / "made" / "on the way" / "state";
    const auto made = quorvel::testing::run(dir.path(), with_state(state, c, dir.path()), env, c.program);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::exists(state / "device.key")) << made.err;
    for (const fs::path& folder : {shared / "made", shared / "made" / "on the way", state})
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(shared), 01777u);
  }
}

}  // namespace
}  // namespace quorvel::control
