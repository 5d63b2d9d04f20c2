// The state folder's bin/quorveld, which command lines find first on their
// PATH: the daemon's program file itself, so that it still names that
// program when the daemon has restarted (a link through /proc named a
// process) and when an update has replaced the installed file meanwhile.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/shells/own_program.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(OwnProgram, TheStateFoldersEntryIsTheProgramsFileAcrossARestartAndAnUpdate) {
  quorvel::testing::TempDir dir;
  const fs::path shared_memory = "/dev/shm";
  struct statfs here {
  }, there{};
  const bool other_file_system = ::statfs(dir.path().c_str(), &here) == 0 &&
                                 ::statfs(shared_memory.c_str(), &there) == 0 && here.f_type != there.f_type;
  const struct {
    std::string what;
    fs::path programs;  // where the installed program lives
    bool same_file;     // the entry is the installed file itself, else a copy
  } cases[] = {
      {"on the state folder's file system", dir / "installed", true},
      {"on another file system", shared_memory / ("qv-own-program-" + std::to_string(::getpid())), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.same_file && !other_file_system) {
      ADD_FAILURE() << shared_memory << " is no file system of its own here";
      continue;
    }
    fs::create_directories(c.programs);
    const fs::path program = c.programs / "quorveld";
    write_program(program, "#!/bin/sh\necho first\n");
    set_own_program(program);
    const fs::path state = dir / ("state " + c.what);
    ChildSpec spec;
    offer_own_program(spec, state);
    const fs::path entry = state / "bin" / "quorveld";
    ASSERT_TRUE(S_ISREG(stat_of(entry).st_mode)) << "a file, not a link";
    EXPECT_EQ(quorvel::testing::file_text(entry), "#!/bin/sh\necho first\n");
    EXPECT_EQ(stat_of(entry).st_ino == stat_of(program).st_ino, c.same_file);
    EXPECT_NE(std::find(spec.env.begin(), spec.env.end(), "QUORVEL_AGENT_DIR=" + state.string()), spec.env.end());
    const auto path =
        std::find_if(spec.env.begin(), spec.env.end(), [](const auto& e) { return e.starts_with("PATH="); });
    ASSERT_NE(path, spec.env.end());
    EXPECT_TRUE(path->starts_with("PATH=" + (state / "bin").string() + ":")) << *path;

    // An update puts a new file in the installed one's place while this
    // daemon runs: command lines still find the program that runs.
    const fs::path update = c.programs / "quorveld.new";
    write_program(update, "#!/bin/sh\necho second\n");
    fs::rename(update, program);
    const auto made = stat_of(entry).st_ino;
    ChildSpec again;
    offer_own_program(again, state);
    EXPECT_EQ(stat_of(entry).st_ino, made) << "made once";
    EXPECT_EQ(quorvel::testing::file_text(entry), "#!/bin/sh\necho first\n");

    if (!c.same_file) fs::remove_all(c.programs);
  }
  set_own_program("/proc/self/exe");
}

}  // namespace
}  // namespace quorvel::daemon
