// The state folders of the programs that keep a device key or a membership,
// as each program meets them: one that other users may write is refused
// before anything goes into it (they could put a key of their own in place
// of the program's), and the folders a program makes on the way to its own,
// under a folder such as /tmp that everybody may write, are its own alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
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
  for (const auto& a : c.args) args.push_back(a == "{dir}" ? dir.string() : a);
  return args;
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
    const auto refused = quorvel::testing::run(dir.path(), with_state(open, c, dir.path()), env, c.program);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(open.string() + " is not safe to use: other users can write to it"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::is_empty(open)) << "nothing goes into it";
    EXPECT_EQ(mode_of(open), 0777u) << "it is left for a person to look at";

    if (!c.one_shot) continue;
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
