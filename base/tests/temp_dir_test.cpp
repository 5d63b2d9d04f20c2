// The tests' temporary folder where the system's temporary place takes no
// more: it says where and why, instead of handing on a folder that is not
// there (a tmpfs of the test with room for one file: needs root).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, AFolderThatCannotBeMadeSaysWhereAndWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs is mounted only by root";
  const testing::TempDir outer;
  const fs::path full = outer.path() / "full";
  fs::create_directories(full);
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,nr_inodes=2"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  std::ofstream(full / "filler") << "x";

  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> kept = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", full.c_str(), 1);
  std::optional<std::string> told;
  try {
    const testing::TempDir inside;
  } catch (const std::exception& e) {
    told = e.what();
  }
  if (kept)
    ::setenv("TMPDIR", kept->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(told) << "a folder was made in a place with no room";
  EXPECT_NE(told->find(full.string()), std::string::npos) << *told;
  EXPECT_NE(told->find(std::strerror(ENOSPC)), std::string::npos) << *told;
}

}  // namespace
}  // namespace quorvel
