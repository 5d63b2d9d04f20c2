/*
 * Checks the format of list files in both directions: parsing drops comments, blanks and
 * surrounding whitespace, and writing refuses an entry that parsing would not give back unchanged.
 */
#include "base/list_file.hpp"

#include <gtest/gtest.h>

#include "base/private_file.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;
using List = std::vector<std::string>;

TEST(ListFile, ParsesEntriesCommentsAndBlanks) {
  struct Case {
    std::string text;
    List entries;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"  a  \r\n\n\t\nb", {"a", "b"}},
      {"# header\n# more\nabc # why\n#x\n", {"abc"}},
      {"k1#no space\n   # only comment\nk2", {"k1", "k2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_list(c.text), c.entries) << c.text;
}

TEST(ListFile, MissingFileIsEmptyAndWrittenFileReadsBack) {
  TempDir tmp;
  const auto path = tmp / "trusted_peers";
  // A missing file counts as an empty list, not as an error.
  EXPECT_EQ(read_list_file(path), Result<List>(List{}));
  const List header = {"Peers this machine trusts, one endpoint id a line.", "# already a comment", ""};
  const List entries = {"ab12", "cd34"};
  ASSERT_TRUE(write_list_file(path, header, entries));
  // A header line gets "# " in front unless it already starts with "#", and an empty one becomes a
  // bare "#", so no header line can be read back as an entry.
  EXPECT_EQ(*read_text_file(path),
            "# Peers this machine trusts, one endpoint id a line.\n# already a comment\n#\nab12\ncd34\n");
  EXPECT_EQ(read_list_file(path), Result<List>(entries));
}

TEST(ListFile, EntriesThatWouldNotReadBackAreRefused) {
  // Read back, these would vanish, shrink to "a", lose their outer whitespace, or turn into two
  // entries.
  for (std::string bad : {"", "a#b", " lead", "trail\t", "two\nlines"}) {
    const List entries = {"ok", bad};
    auto r = format_list({}, entries);
    EXPECT_FALSE(r) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace quorvel
