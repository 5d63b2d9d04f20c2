// Plain texts and lookalike names: what an admin is shown of texts that
// other people chose.

#include <gtest/gtest.h>

#include "web/plain_text.hpp"

namespace quorvel::web {
namespace {

// Fills the whole id with one byte value, so different numbers give different ids.
proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

TEST(PlainText, SeparatorsInvisiblesAndLimits) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string plain;
  };
  // Seventy characters go past the limit of 64 and keep 61 plus the dots; the sixty-four below sit
  // exactly on it and stay uncut.
  const std::string seventy(70, 'x');
  const std::string sixty_four(64, 'y');
  const std::vector<Case> cases{
      {" \t\n two  words \r\n", 64, "two words"},
      {"zero\u200Bwidth", 64, "zerowidth"},
      {"bell\x07rings", 64, "bell rings"},
      {"no\u00A0break\u3000wide", 64, "no break wide"},
      {"right\u202Eleft\uFEFF", 64, "rightleft"},
      {seventy, 64, std::string(61, 'x') + "..."},
      {sixty_four, 64, sixty_four},
      {"caf\u00E9 \u00E9t\u00E9", 6, "caf..."},
      {"abcdef", 2, "..."},
      {std::string("bad\xFFutf"), 64, "bad\uFFFDutf"},
      {"", 64, ""},
  };
  // The accented case has 8 characters but more bytes. Its limit of 6 leaves three characters and
  // the dots, which shows that characters are counted.
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.text, c.max), c.plain) << c.text;
}

TEST(PlainText, SentencesCapitaliseOnlyPlainFirstWords) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"there is no rule 7", "There is no rule 7."},
      {"rule 7 not found", "Rule 7 not found."},
      {"nas1 is offline", "nas1 is offline."},
      {"Nas is offline", "Nas is offline."},
      {"alice@example.com is not here", "alice@example.com is not here."},
      {"\u00E9t\u00E9 is over", "\u00E9t\u00E9 is over."},
      {"is it?", "Is it?"},
      {"done!", "done!"},
      {"", "."},
  };
  // "nas1" keeps its small letter because of the digit and the address because of its @ and dot,
  // while "rule" is all a to z and is raised.
  for (const auto& [text, sentence] : cases) EXPECT_EQ(wish_sentence(text), sentence) << text;
}

TEST(PlainText, SkeletonsOfLookalikes) {
  const std::vector<std::pair<std::string, std::string>> alike{
      {"rn1", "ml"}, {"web_01", "web-ol"}, {"NAS5", "nas5"}, {"fiIe|", "flle1"}, {"\u00C9T\u00C9", "\u00E9t\u00E9"},
  };
  for (const auto& [a, b] : alike) EXPECT_EQ(name_skeleton(a), name_skeleton(b)) << a << " / " << b;
  // "rnx" becomes "mx", while a lone "r" stays as it is.
  EXPECT_NE(name_skeleton("rnx"), name_skeleton("rx"));
  EXPECT_EQ(name_skeleton("rrnn"), "rmn");
}

TEST(PlainText, DeviceNotesPointOutOthersThatLookAlike) {
  const std::vector<DeviceEntry> devices{
      {id_of(1), "nas-1", false, std::nullopt, {}},
      {id_of(2), "nas_l", false, std::nullopt, {}},
      {id_of(3), "laptop", true, std::string("Alice (alice@example.com)"), {}},
  };
  // "nas-1" and "nas_l" both fold to "nas-l". The device's own entry is skipped by its id and
  // "laptop" does not match, which leaves the code note and one warning.
  const auto notes = device_name_notes(devices, "nas-1", id_of(1));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "nas-1 is the name that the device gave itself. Its code is " + device_code(id_of(1)) + ".");
  EXPECT_EQ(notes[1], "nas-1 looks like nas_l (code " + device_code(id_of(2)) + "), which is another device.");

  // Id 9 is not in the list, as with a device that is not yet known. No skeleton matches, so the
  // second note is the one about letters.
  const auto foreign = device_name_notes(devices, "n\u00E4s", id_of(9));
  ASSERT_EQ(foreign.size(), 2u);
  EXPECT_EQ(foreign[1], "n\u00E4s has letters that are not plain ones, and can look like others.");

  EXPECT_EQ(device_label(devices[2], devices).label, "Alice (alice@example.com)'s device laptop");
  EXPECT_EQ(device_label(devices[0], devices).label, "the machine nas-1");
  // A person's device whose person is not known falls back to "the device".
  EXPECT_EQ(device_label({id_of(4), "phone", true, std::nullopt, {}}, devices).label, "the device phone");
  EXPECT_EQ(device_code(id_of(0)), "AAAA-AAAA-AAAA-AAAA");
}

TEST(PlainText, AddressNotes) {
  const std::vector<PersonEntry> people{
      {"alice@example.com", "Alice", proto::Role::Admin},
      {"aIice@example.com", "", proto::Role::Member},
      {"alice@other.example", "", proto::Role::Member},
      {"bob", "", proto::Role::Member},
  };
  const auto notes = person_address_notes(people, "alice@example.com");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "alice@example.com looks like aIice@example.com, who is somebody else.");
  EXPECT_EQ(notes[1], "alice@other.example has the same name before the @, at another address.");
  // Without an @ the whole text is the name before it.
  const auto bare = person_address_notes(people, "bob@example.com");
  // The whole texts differ, so the match comes from the part before the @, and the other three
  // people have another one.
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0], "bob has the same name before the @, at another address.");

  EXPECT_EQ(person_label(people[0]), "Alice (alice@example.com)");
  EXPECT_EQ(person_label(people[1]), "aIice@example.com");
}

}  // namespace
}  // namespace quorvel::web
