#include "base/log_file.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace fs = std::filesystem;

struct Dir {
  fs::path path = fs::temp_directory_path() / ("qv-log-file-" + std::to_string(::getpid()));
  Dir() { fs::remove_all(path); }
  ~Dir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RotatingLog, MovesToTheOlderFileBeforePassingTheLimit) {
  Dir dir;
  const auto file = dir.path / "logs" / "agent.log", old = dir.path / "logs" / "agent.old.log";
  {
    std::ofstream(dir.path / "x");  // the folder does not exist yet: open makes it
  }
  auto log = RotatingLog::open(file, old, 10);
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_TRUE((*log)->write("aaaa\n"));
  ASSERT_TRUE((*log)->write("bbbb\n"));  // exactly 10: stays
  EXPECT_FALSE(fs::exists(old));
  ASSERT_TRUE((*log)->write("cc\n"));
  EXPECT_EQ(slurp(old), "aaaa\nbbbb\n");
  EXPECT_EQ(slurp(file), "cc\n");
  ASSERT_TRUE((*log)->write("dddddddd\n"));
  EXPECT_EQ(slurp(old), "cc\n");  // one older file only
  EXPECT_EQ(slurp(file), "dddddddd\n");
  // A record larger than the limit goes into an empty file rather than nowhere.
  auto again = RotatingLog::open(dir.path / "big.log", dir.path / "big.old.log", 4);
  ASSERT_TRUE((*again)->write("0123456789\n"));
  EXPECT_FALSE(fs::exists(dir.path / "big.old.log"));
  EXPECT_EQ(slurp(dir.path / "big.log"), "0123456789\n");
}

TEST(RotatingLog, TheRealSizeDecides) {
  Dir dir;
  fs::create_directories(dir.path);
  const auto file = dir.path / "a.log", old = dir.path / "a.old.log";
  auto log = RotatingLog::open(file, old, 10);
  ASSERT_TRUE((*log)->write("123456789\n"));
  fs::resize_file(file, 0);  // emptied by someone else
  ASSERT_TRUE((*log)->write("y\n"));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(slurp(file), "y\n");
}

TEST(LogTail, LastLinesWithinTheByteWindow) {
  Dir dir;
  fs::create_directories(dir.path);
  const auto file = dir.path / "t.log";
  std::ofstream(file) << "one\ntwo\nthree\nfour\n";
  struct Case {
    std::size_t lines, bytes;
    std::string want;
  };
  const Case cases[] = {
      {2, 1000, "three\nfour"}, {10, 1000, "one\ntwo\nthree\nfour"}, {10, 12, "three\nfour"},  // "ee\n" cut
      {10, 11, "three\nfour"}, {1, 1000, "four"}, {0, 1000, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(read_log_tail(file, c.lines, c.bytes).value(), c.want) << c.lines << " " << c.bytes;
  EXPECT_FALSE(read_log_tail(dir.path / "missing", 5, 5));
}

}  // namespace
}  // namespace quorvel
