// A file's stamp on real files in a temp folder: what an install compares
// to learn whether the file it watches was replaced meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/file_snapshot.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

// The temporary stream is closed at the end of the statement, so the text has reached the file
// before a caller takes the next stamp. An existing file is emptied and rewritten in place, not
// replaced by a new one.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FileStamp, AFileKeepsItsStampUntilItIsWrittenAgain) {
  testing::TempDir dir;
  const auto file = dir.path() / "download.part";
  // A file that isn't there gives an empty optional, which the later cases pass on as the stamp of
  // a missing file.
  EXPECT_EQ(file_stamp(file), std::nullopt);
  write(file, "first");
  auto first = file_stamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_TRUE(first->modified);
  EXPECT_EQ(file_stamp(file), first);
  // Nine more bytes take the size from 5 to 14, so the stamps differ even if both writes fall on
  // the same clock tick.
  std::ofstream(file, std::ios::app) << " and more";
  auto second = file_stamp(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size, 14u);
}

// What happened to the watched file after its stamp was taken.
TEST(FileStamp, AWatchedFileHasChangedOnlyWhenItIsThereWithAnotherStamp) {
  struct Case {
    const char* what;
    bool there_at_start;
    // Runs between taking the stamp and comparing it, and gets the watched file first and its
    // folder second.
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> then;
    bool changed;
  };
  const Case cases[] = {
      {"left alone", true, [](auto&, auto&) {}, false},
      {"a new file renamed into place, as a package manager does", true,
       [](const auto& file, const auto& dir) {
         write(dir / "new", "the new program, longer");
         std::filesystem::rename(dir / "new", file);
       },
       true},
      {"a copy of the same length and time renamed into place", true,
       [](const auto& file, const auto& dir) {
         write(dir / "new", "THE OLD PROGRAM");
         // Length (15 bytes) and time now both agree with the old file, so the stamp needs
         // something more to tell them apart. The copy is made while the old file still exists, so
         // the two can't share an inode.
         std::filesystem::last_write_time(dir / "new", std::filesystem::last_write_time(file));
         std::filesystem::rename(dir / "new", file);
       },
       true},
      // A file of the same length tells itself apart by its time alone.
      {"written again with the same length, later", true,
       [](const auto& file, auto&) {
         const auto before = std::filesystem::last_write_time(file);
         write(file, "THE OLD PROGRAM");
         // Set by hand, since two quick writes could otherwise get the same time.
         std::filesystem::last_write_time(file, before + std::chrono::seconds(1));
       },
       true},
      {"removed: no sign of an install", true, [](const auto& file, auto&) { std::filesystem::remove(file); }, false},
      {"missing at start, there now", false, [](const auto& file, auto&) { write(file, "installed"); }, true},
      {"missing at start and now", false, [](auto&, auto&) {}, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto file = dir.path() / "quorvel";
    if (c.there_at_start) write(file, "the old program");
    // Empty for the cases that start without a file; the comparison below must accept that too.
    const auto stamp = file_stamp(file);
    ASSERT_EQ(stamp.has_value(), c.there_at_start) << c.what;
    c.then(file, dir.path());
    EXPECT_EQ(file_stamp_changed(file, stamp), c.changed) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
