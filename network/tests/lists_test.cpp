// Reading block lists: which lines block a name exactly, which block a name
// and everything below it, and what is never blocked.

#include <gtest/gtest.h>

#include <string>

#include "network/lists.hpp"

namespace quorvel::network {
namespace {

// Takes a list the whole way: the text is parsed into exact names and names that cover all below
// them, both go into a single entry, and the lookup runs against that entry alone.
bool blocks(const std::string& list, const std::string& name) {
  BlockLists lists;
  auto parsed = parse_block_list(lists, list);
  lists.entries.push_back(BlockListEntry{"https://lists.example/a.txt", parsed.exact, parsed.under, std::nullopt});
  return is_blocked(lists, name);
}

TEST(BlockLists, LinesBlockExactlyOrEverythingBelow) {
  struct Case {
    const char* list;
    const char* name;
    bool blocked;
  };
  // An address in front makes a line exact, so "ads.example.com" leaves "x.ads.example.com" open,
  // while a bare "example.com" also covers "x.y.example.com". Two words without an address block
  // nothing, and neither does a rule with options after "$". Spaces outside ASCII, upper case and
  // a final dot do not keep a name from matching.
  const Case cases[] = {
      {"0.0.0.0 ads.example.com tracker.example.net # trackers\n", "ads.example.com", true},
      {"0.0.0.0 ads.example.com tracker.example.net # trackers\n", "tracker.example.net", true},
      {"0.0.0.0 ads.example.com tracker.example.net # trackers\n", "x.ads.example.com", false},
      {"::1 v6.example.com\r\n", "v6.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "x.y.example.com", true},
      {"*.example.com\n", "x.example.com", true},
      {"||example.com^\n", "a.example.com", true},
      {"||example.com^$third-party\n", "example.com", false},
      {"two words.example\n", "words.example", false},
      {"localhost\n", "localhost", false},
      {"quorvel\nhost.quorvel\n", "host.quorvel", false},
      {"\xC2\xA0 spaced.example \xE3\x80\x80\n", "spaced.example", true},
      {"Upper.Example.\n", "upper.example", true},
      {"# only a comment\n", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks(c.list, c.name), c.blocked) << c.list << " / " << c.name;
}

TEST(BlockLists, AtMostHalfAMillionNames) {
  BlockLists lists;
  std::string text;
  // Makes n0 to n500000, one name more than fits. Bare names land in `under`, and the limit keeps
  // them in the order of the list: n499999 is the last one in, n500000 is left out.
  for (int i = 0; i < 500001; ++i) text += "n" + std::to_string(i) + ".example\n";
  const auto parsed = parse_block_list(lists, text);
  EXPECT_EQ(parsed.under.size(), most_block_list_names);
  lists.entries.push_back(BlockListEntry{"u", parsed.exact, parsed.under, std::nullopt});
  EXPECT_TRUE(is_blocked(lists, "n499999.example"));
  EXPECT_FALSE(is_blocked(lists, "n500000.example"));
}

// The file name depends on the address alone, so the same list is found again after a restart.
TEST(BlockLists, FilesAreNamedByTheirAddress) {
  // The first 32 hexadecimal digits of the address's BLAKE3 hash (b3sum).
  EXPECT_EQ(block_list_file("/state/block-lists", "https://lists.example/a.txt"),
            "/state/block-lists/997fe9b31320abf3cb7ffdb919914c7a.txt");
}

}  // namespace
}  // namespace quorvel::network
