#include "base/state_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

TEST(StateDir, IsMadeNarrowedOrRefused) {
  TempDir dir;
  EXPECT_TRUE(secure_state_dir(dir / "a" / "b"));
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
  struct Case {
    mode_t mode;
    std::string outcome;  // empty: accepted
    mode_t after;
  };
  const std::vector<Case> cases = {
      {0750, "", 0700},
      {0770, "is not safe to use: other users can write to it", 0770},
      {0757, "is not safe to use: other users can write to it", 0757},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir / ("m" + std::to_string(c.mode));
    fs::create_directory(folder);
    ::chmod(folder.c_str(), c.mode);
    auto checked = secure_state_dir(folder);
    EXPECT_EQ(checked ? std::string() : checked.error().text(),
              c.outcome.empty() ? "" : folder.string() + " " + c.outcome);
    struct stat st{};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  fs::create_directory_symlink(dir / "a", dir / "link");
  auto link = secure_state_dir(dir / "link");
  EXPECT_EQ(link ? "" : link.error().text(),
            (dir / "link").string() + " is not safe to use: it is a link, not a folder");
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 61234, 0), 0);
    auto theirs = secure_state_dir(dir / "theirs");
    EXPECT_EQ(theirs ? "" : theirs.error().text(),
              (dir / "theirs").string() + " is not safe to use: it belongs to another user (uid 61234)");
  }
}

}  // namespace
}  // namespace quorvel
