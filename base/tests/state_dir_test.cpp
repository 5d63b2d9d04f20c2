#include "base/state_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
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
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 61234, 0), 0);
    auto theirs = secure_state_dir(dir / "theirs");
    EXPECT_EQ(theirs ? "" : theirs.error().text(),
              (dir / "theirs").string() + " is not safe to use: it belongs to another user (uid 61234)");
  }
}

// The folders above the state folder, and links on the way: a link is
// followed and the folder it names judged like any other, given with or
// without a trailing "/"; a folder on the way that others may write to
// (without the sticky bit), or that another user owns, lets them rename the
// state folder away and put their own in its place, and is refused by its
// own name.
TEST(StateDir, TheFoldersOnTheWayAndBehindALinkAreJudgedAsTheFolderItself) {
  struct Case {
    const char* name;
    // Makes the layout under `root` and gives the state folder to check.
    std::function<fs::path(const fs::path& root)> make;
    // The refusal's first words, the folder it names relative to `root`;
    // none when the folder is taken.
    std::optional<std::string> refused;
    std::string words;
    bool needs_root = false;
  };
  const auto folder = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
  };
  const std::string others_write = " is not safe to use: other users can write to it";
  const Case cases[] = {
      {"a link to a folder of one's own",
       [&](const fs::path& root) {
         folder(root / "disk" / "state", 0750);
         fs::create_directory_symlink(root / "disk" / "state", root / "state");
         return root / "state";
       },
       std::nullopt, ""},
      {"the same with a trailing slash",
       [&](const fs::path& root) {
         folder(root / "disk" / "state", 0750);
         fs::create_directory_symlink(root / "disk" / "state", root / "state");
         return fs::path((root / "state").string() + "/");
       },
       std::nullopt, ""},
      {"a relative link",
       [&](const fs::path& root) {
         folder(root / "disk" / "state", 0700);
         fs::create_directory_symlink("disk/state", root / "state");
         return root / "state";
       },
       std::nullopt, ""},
      {"a link to a folder others may write",
       [&](const fs::path& root) {
         folder(root / "disk" / "state", 0777);
         fs::create_directory_symlink(root / "disk" / "state", root / "state");
         return root / "state";
       },
       "state", others_write},
      {"the same with a trailing slash",
       [&](const fs::path& root) {
         folder(root / "disk" / "state", 0777);
         fs::create_directory_symlink(root / "disk" / "state", root / "state");
         return fs::path((root / "state").string() + "/");
       },
       "state/", others_write},
      {"a parent others may write",
       [&](const fs::path& root) {
         folder(root / "shared", 0777);
         return root / "shared" / "state";
       },
       "shared", others_write},
      {"a parent others may write with the sticky bit, as /tmp",
       [&](const fs::path& root) {
         folder(root / "shared", 01777);
         return root / "shared" / "state";
       },
       std::nullopt, ""},
      {"a parent group may write, further up",
       [&](const fs::path& root) {
         folder(root / "team" / "me", 0700);
         ::chmod((root / "team").c_str(), 0770);
         return root / "team" / "me" / "state";
       },
       "team", others_write},
      {"a link in a folder others may write",
       [&](const fs::path& root) {
         folder(root / "disk" / "state", 0700);
         folder(root / "shared", 0777);
         fs::create_directory_symlink(root / "disk" / "state", root / "shared" / "state");
         return root / "shared" / "state";
       },
       "shared", others_write},
      {"a link to a folder whose parent others may write",
       [&](const fs::path& root) {
         folder(root / "disk" / "state", 0700);
         ::chmod((root / "disk").c_str(), 0777);
         fs::create_directory_symlink(root / "disk" / "state", root / "state");
         return root / "state";
       },
       "disk", others_write},
      {"a parent of another user",
       [&](const fs::path& root) {
         folder(root / "theirs", 0755);
         if (::chown((root / "theirs").c_str(), 61234, 0) != 0) ADD_FAILURE() << "chown";
         folder(root / "theirs" / "state", 0700);
         return root / "theirs" / "state";
       },
       "theirs", " is not safe to use: it belongs to another user (uid 61234)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path given = c.make(dir.path());
    auto checked = secure_state_dir(given);
    std::string expected;
    if (c.refused) expected = (dir.path() / *c.refused).string() + c.words;
    EXPECT_EQ(checked ? std::string() : checked.error().text(), expected);
    if (!c.refused) {
      // What the program then writes goes to the folder judged, kept private.
      struct stat st{};
      ASSERT_EQ(::stat(given.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

}  // namespace
}  // namespace quorvel
