/*
 * Exercises a log that keeps one current and one older file, and the reader that returns a log's
 * last lines. Before a write would pass the byte limit, the current file takes the older one's
 * name and a new current file is started. The tests use real files, since much of what matters is
 * how the log treats links, owners and sizes it finds on disk. The tail reader is bounded twice,
 * by a number of lines and by a number of bytes.
 */
#include "base/log_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace fs = std::filesystem;

struct Dir {
  fs::path path = fs::temp_directory_path() / ("qv-log-file-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left. The folder itself is not
  // created, so a test that needs it makes it or lets the log do so.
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
  // 10 bytes are there and 3 more would make 13, so the file moves aside first and the record
  // starts the new one.
  ASSERT_TRUE((*log)->write("cc\n"));
  EXPECT_EQ(slurp(old), "aaaa\nbbbb\n");
  EXPECT_EQ(slurp(file), "cc\n");
  // 3 + 9 = 12 is over the limit again, and this move replaces the older file, so the first two
  // records are gone.
  ASSERT_TRUE((*log)->write("dddddddd\n"));
  EXPECT_EQ(slurp(old), "cc\n");  // one older file only
  EXPECT_EQ(slurp(file), "dddddddd\n");
  // A record larger than the limit goes into an empty file rather than nowhere.
  auto again = RotatingLog::open(dir.path / "big.log", dir.path / "big.old.log", 4);
  ASSERT_TRUE((*again)->write("0123456789\n"));
  EXPECT_FALSE(fs::exists(dir.path / "big.old.log"));
  EXPECT_EQ(slurp(dir.path / "big.log"), "0123456789\n");
}

// A log writes only to a file of its own: what someone planted in the log
// folder, or in its place, is refused and left as it was.
TEST(RotatingLog, WhatSomeonePlantedIsNotWrittenTo) {
  Dir dir;
  const auto logs = dir.path / "logs", file = logs / "agent.log", old = logs / "agent.old.log";
  const auto target = dir.path / "precious";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string refusal;
    // Only root may change a file's owner, so such a case is skipped for other users.
    bool needs_root = false;  // to give a file away
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_symlink(target, file); }, file.string() + " is not safe to use: it is a link, not a file"},
      {"a hard link", [&] { fs::create_hard_link(target, file); },
       file.string() + " is not safe to use: it has another name too (a hard link)"},
      {"a folder that is a link",
       [&] {
         // The folder is still empty here, so a plain remove is enough to free its name for the
         // link.
         fs::remove(logs);
         fs::create_directory(dir.path / "elsewhere");
         fs::create_directory_symlink(dir.path / "elsewhere", logs);
       },
       logs.string() + " is not safe to use: it is a link, not a folder"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       file.string() + " is not safe to use: it is not a plain file"},
      {"a file of another user",
       [&] {
         std::ofstream(file) << "theirs\n";
         ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
       },
       file.string() + " is not safe to use: it belongs to another user (uid 12345)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case starts from an empty log folder and a fresh target, so nothing planted earlier can
    // cause the refusal.
    fs::remove_all(dir.path);
    fs::create_directories(logs);
    std::ofstream(target) << "precious\n";
    c.plant();
    auto log = RotatingLog::open(file, old);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().text(), c.refusal);
    // A refusal alone isn't enough: opening must not have emptied or extended the file behind the
    // link either.
    EXPECT_EQ(slurp(target), "precious\n");
    // Matters for the linked folder: no log file may appear where the link leads.
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere" / "agent.log"));
  }
  // A link planted while the log runs, before it moves to the older file.
  fs::remove_all(dir.path);
  auto log = RotatingLog::open(file, old, 10);
  ASSERT_TRUE(log) << log.error().text();
  std::ofstream(target) << "precious\n";
  ASSERT_TRUE((*log)->write("aaaaaaaa\n"));
  fs::create_symlink(target, old);
  // 9 + 9 bytes pass the limit of 10, so this write makes the move while the link sits at the
  // older file's name. The move has to replace the link itself and not write through it.
  const auto moved = (*log)->write("bbbbbbbb\n");
  EXPECT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(slurp(target), "precious\n");
  EXPECT_EQ(slurp(old), "aaaaaaaa\n") << "the link made way for the older file";
}

TEST(RotatingLog, TheRealSizeDecides) {
  Dir dir;
  fs::create_directories(dir.path);
  const auto file = dir.path / "a.log", old = dir.path / "a.old.log";
  auto log = RotatingLog::open(file, old, 10);
  ASSERT_TRUE((*log)->write("123456789\n"));
  // A count kept in memory would still say 10, and the next 2 bytes would cause a move. Measured
  // on disk it is 0 + 2, so the record stays in this file.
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
  // The file has 19 bytes, and its last two lines take 11 with their newlines. A window of 11
  // starts right at "three" and must keep that line; one of 12 also takes in the newline before
  // it, which must not show up as an extra line.
  const Case cases[] = {
      {2, 1000, "three\nfour"}, {10, 1000, "one\ntwo\nthree\nfour"}, {10, 12, "three\nfour"},  // "ee\n" cut
      {10, 11, "three\nfour"}, {1, 1000, "four"}, {0, 1000, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(read_log_tail(file, c.lines, c.bytes).value(), c.want) << c.lines << " " << c.bytes;
  // Unlike an empty result, a missing file is reported as an error.
  EXPECT_FALSE(read_log_tail(dir.path / "missing", 5, 5));
}

}  // namespace
}  // namespace quorvel
