// quorvel-network as its service manager starts it: the program of this
// build, with folders it has to make itself and a second start beside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "control/cli/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "ip/wire.hpp"
#include "mesh/control/service_pipe.hpp"
#include "network/tests/service_fixture.hpp"

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::Program;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct Service {
  fs::path state, pipe;
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> out{"--state-dir", state.string(), "--pipe",
                                 pipe.string(), "--net-pipe",   (state.parent_path() / "no-net-pipe").string()};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

quorvel::testing::Ran run_service(const fs::path& dir, const Service& s, std::vector<std::string> more = {}) {
  return quorvel::testing::run(dir, s.args(std::move(more)), {{"QUORVEL_LOG", "\x01unset"}}, "quorvel-network");
}

TEST(NetworkProgram, MakesItsFoldersPrivateAndASecondStartSaysSo) {
  quorvel::testing::TempDir dir;
  // Neither folder exists yet, as on a machine where the service never ran.
  const Service one{dir / "state", dir / "run" / "pipe"};
  Program first(dir.path(), one.args(), {{"QUORVEL_LOG", "\x01unset"}}, "quorvel-network");
  for (int i = 0; i < 2400 && !fs::exists(one.pipe); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(one.pipe)) << first.err();
  EXPECT_EQ(mode_of(one.state), 0700u);
  EXPECT_EQ(mode_of(one.pipe.parent_path()), 0755u);
  EXPECT_EQ(mode_of(one.pipe), 0666u);

  // What it writes there is its own alone.
  const mesh::ServicePipe client{one.pipe.string(), nullptr};
  auto set = testing::block(mesh::ask_network_service(client, ip::service_request::SetNames{false}));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(mode_of(one.state / "own-names"), 0600u);

  // A second service on the same pipe stops at once and leaves the pipe alone.
  struct stat pipe_before {};
  ASSERT_EQ(::stat(one.pipe.c_str(), &pipe_before), 0);
  auto second = run_service(dir.path(), {dir / "state2", one.pipe});
  EXPECT_EQ(second.status, 1);
  const std::string pid = std::to_string(first.pid());
  EXPECT_NE(second.err.find("quorvel-network is already running at " + one.pipe.string() + " (process " + pid + ")"),
            std::string::npos)
      << second.err;
  struct stat pipe_after {};
  ASSERT_EQ(::stat(one.pipe.c_str(), &pipe_after), 0);
  EXPECT_EQ(pipe_after.st_ino, pipe_before.st_ino);
  auto names = testing::block(mesh::ask_network_service(client, ip::service_request::GetNames{}));
  EXPECT_TRUE(names && *names) << "the first service still answers";

  // And one on the same state folder, with a pipe of its own.
  auto third = run_service(dir.path(), {one.state, dir / "run" / "pipe3"});
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("quorvel-network is already running with the state folder " + one.state.string() +
                           " (process " + pid + ")"),
            std::string::npos)
      << third.err;
  EXPECT_FALSE(fs::exists(dir / "run" / "pipe3"));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST(NetworkProgram, OptionsThatCouldNeverWorkStopTheStart) {
  quorvel::testing::TempDir dir;
  const Service s{dir / "state", dir / "pipe"};
  struct Case {
    std::vector<std::string> more;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--allow", "1000", "--allow", "bogus"}, "bogus is not a user number"},
      {{"--allow", "4294967296"}, "4294967296 is not a user number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run_service(dir.path(), s, c.more);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s.pipe));
  }
  const Service long_pipe{dir / "state", dir / std::string(120, 'p')};
  auto r = run_service(dir.path(), long_pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is too long for a pipe: at most 107 bytes"), std::string::npos) << r.err;

  // A state folder that others may write to is not used.
  fs::create_directory(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  r = run_service(dir.path(), {dir / "open", dir / "pipe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find((dir / "open").string() + " is not safe to use: other users can write to it"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quorvel::network
