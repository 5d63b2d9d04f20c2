// Update channel and the note of removed activity.
#include <gtest/gtest.h>

#include "control/store/activity_note.hpp"
#include "control/store/update_channel.hpp"

namespace quorvel::wire {
namespace {

// White space is removed at the ends only, so "d ev" is refused. An unknown word or an empty text
// gives no channel instead of a default, which leaves that choice to the caller.
TEST(UpdateChannel, ParsesTrimmedWordsInAnyAsciiCase) {
  using C = proto::UpdateChannel;
  const struct {
    const char* text;
    std::optional<C> channel;
  } cases[] = {
      {" Stable\n", C::Stable}, {"DEV", C::Dev},         {"dev", C::Dev},
      {"\u00a0stable\u2003", C::Stable},  // Unicode spaces count as white space
      {"stable-1", std::nullopt}, {"beta", std::nullopt}, {"", std::nullopt},
      {"d ev", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(store::parse_update_channel(c.text), c.channel) << c.text;
}

TEST(RemovedActivityNote, ExactTexts) {
  const std::string head12 =
      "removed 12 activity record(s) stored before 2026-01-02 03:04:05 UTC: activity is kept for 90 days";
  mesh::rules::LastRemoved control_entry;
  control_entry.log = 3;
  control_entry.seq = 17;
  control_entry.hash.fill(0xab);
  // An entry with a source is written with the source's hex in front, where one without it gets
  // the word control. The hash is left unset and is expected as 64 zeros.
  mesh::rules::LastRemoved device_entry;
  device_entry.source = proto::Bytes32{};
  device_entry.source->fill(0x01);
  device_entry.log = 0;
  device_entry.seq = 2;
  std::string ab, hex01, zeros(64, '0');
  // Each of the 32 bytes gives two hex digits, so both strings end up 64 characters long.
  for (int i = 0; i < 32; ++i) ab += "ab", hex01 += "01";

  // The sentence shows whole seconds while the bracketed marker keeps milliseconds: 1767323045000
  // and 1767323045999 share one date text but differ in the marker. The row for 951782400000 falls
  // on a leap day. The wording stays the same for 0 or 1 records and for 1 day.
  const struct {
    store::ActivityCut cut;
    std::uint64_t removed;
    std::uint32_t days;
    std::string text;
  } cases[] = {
      {{1767323045000, {}}, 12, 90, head12 + " [removed before 1767323045000]"},
      {{1767323045000, {control_entry}}, 12, 90, head12 + " [removed before 1767323045000; control 3 17 " + ab + "]"},
      {{1767323045999, {control_entry, device_entry}},
       12,
       90,
       head12 + " [removed before 1767323045999; control 3 17 " + ab + "; " + hex01 + " 0 2 " + zeros + "]"},
      {{0, {}}, 1, 7,
       "removed 1 activity record(s) stored before 1970-01-01 00:00:00 UTC: activity is kept for 7 days [removed "
       "before 0]"},
      {{951782400000, {}}, 2, 30,
       "removed 2 activity record(s) stored before 2000-02-29 00:00:00 UTC: activity is kept for 30 days [removed "
       "before 951782400000]"},
      {{4102444799000, {}}, 0, 1,
       "removed 0 activity record(s) stored before 2099-12-31 23:59:59 UTC: activity is kept for 1 days [removed "
       "before 4102444799000]"},
  };
  for (const auto& c : cases) {
    // The cut must survive the trip through the text, milliseconds and entry order included, so a
    // change to the note's format needs the same change in removed_before_marker.
    EXPECT_EQ(store::removed_activity_note(c.cut, c.removed, c.days), c.text);
    // The desktop's reader takes back exactly what was written.
    auto back = mesh::rules::removed_before_marker(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->before_ms, c.cut.before_ms);
    EXPECT_EQ(back->removed, c.cut.entries);
  }
}

}  // namespace
}  // namespace quorvel::wire
