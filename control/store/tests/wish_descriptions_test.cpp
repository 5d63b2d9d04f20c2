/*
 * Checks the English texts that tell people what a wish or a new version of the rules changes. The
 * wish tests turn changes into phrases, first one at a time and then as a list, and check how the
 * phrases are joined and cut into a summary. The last test compares two lists of rules or
 * approvals and expects a line for each entry found in only one of them. Everything is built in
 * memory, and device names come from a list or a function that the caller passes in.
 */
#include "control/store/wish_descriptions.hpp"

#include <gtest/gtest.h>

namespace quorvel::store {
namespace {

namespace wc = proto::wish_change;

// Ids that differ in their first byte only, the rest being filler, so a comparison has to look at
// that byte to tell two devices apart.
proto::EndpointId id_of(std::uint8_t first) {
  proto::EndpointId id{};
  id.fill(0x11);
  id[0] = first;
  return id;
}

// A listed device appears by name, any other by the first four bytes of its id in hex.
TEST(DescribeWishChanges, OnePhrasePerChange) {
  proto::Device nas;
  nas.id = id_of(1);
  nas.name = "nas";
  const std::vector<proto::Device> devices{nas};
  // The fifth byte is set so that a phrase that took more than four bytes would differ from
  // "deadbeef".
  const proto::EndpointId stranger{0xde, 0xad, 0xbe, 0xef, 0x99};
  // Some fields change what is shown of the others. Ports "22,80" replace the action "exec" in the
  // phrase, while empty ports leave "exec,read" visible. A record prints its last field before the
  // arrow, so "box" and "nas" give "nas -> box". A key for a machine does not mention the role,
  // and an update tells only how many machines it has.
  const struct {
    proto::WishChange change;
    const char* phrase;
  } cases[] = {
      {wc::AddRule{"tag:ops", "nas", "exec", "22,80"}, "add rule tag:ops -> nas ports 22,80"},
      {wc::AddRule{"*", "nas", "exec,read", ""}, "add rule * -> nas exec,read"},
      {wc::RemoveRule{5}, "remove rule 5"},
      {wc::Tags{nas.id, {"lab", "web"}, {"old"}}, "tags of nas: +lab +web -old"},
      {wc::Tags{nas.id, {}, {}}, "tags of nas:"},
      {wc::Tags{stranger, {"x"}, {}}, "tags of device deadbeef: +x"},
      {wc::SetRole{"ann@example.org", proto::Role::Admin}, "ann@example.org becomes admin"},
      {wc::SetRole{"bob@example.org", proto::Role::Member}, "bob@example.org becomes member"},
      {wc::RemovePerson{"bob@example.org"}, "remove bob@example.org"},
      {wc::RemoveDevice{nas.id}, "remove nas"},
      {wc::Names{proto::NamesKind::Server, true, "10.0.0.53", ""}, "add name server 10.0.0.53"},
      {wc::Names{proto::NamesKind::Server, false, "10.0.0.53", "lab"}, "remove name server 10.0.0.53 for lab"},
      {wc::Names{proto::NamesKind::Record, true, "box", "nas"}, "add record nas -> box"},
      {wc::Names{proto::NamesKind::Record, false, "box", ""}, "remove record box"},
      {wc::Names{proto::NamesKind::Search, true, "corp", ""}, "add search domain corp"},
      {wc::Names{proto::NamesKind::List, true, "https://l/", ""}, "add block list https://l/"},
      {wc::Names{proto::NamesKind::Allowed, false, "good.lan", ""}, "remove allowed name good.lan"},
      {wc::EncryptNames{true}, "encrypted names on"},
      {wc::EncryptNames{false}, "encrypted names off"},
      {wc::Settings{}, "settings: "},
      {wc::Settings{std::nullopt, 30}, "settings: devices unseen for 30 days removed"},
      {wc::Settings{false, 30}, "settings: approving devices off, devices unseen for 30 days removed"},
      {wc::Invite{"c@d.e", proto::Role::Member, 86400}, "invite c@d.e as member for 86400 s"},
      {wc::CreateKey{true, proto::Role::Admin, true, 3600}, "join key for a machine, more than once, for 3600 s"},
      {wc::CreateKey{false, proto::Role::Admin, false, 60}, "join key for a device of a admin, for 60 s"},
      {wc::RevokeKey{"k7"}, "revoke join key k7"},
      {wc::Approve{stranger}, "approve device deadbeef"},
      {wc::Update{{nas.id, stranger}}, "update 2 machines"},
      {wc::UpdateChannel{proto::UpdateChannel::Stable}, "update channel stable"},
      {wc::UpdateChannel{proto::UpdateChannel::Dev}, "update channel dev"},
  };
  std::vector<proto::WishChange> all;
  std::vector<std::string> phrases;
  for (const auto& c : cases) {
    // The span covers just this one change, so each phrase is first checked without neighbours.
    EXPECT_EQ(describe_wish_changes(std::span(&c.change, 1), devices), std::vector<std::string>{c.phrase});
    all.push_back(c.change);
    phrases.push_back(c.phrase);
  }
  // All changes together must give the same phrases in the same order: a phrase depends on its own
  // change and the device list alone.
  EXPECT_EQ(describe_wish_changes(all, devices), phrases);
  EXPECT_TRUE(describe_wish_changes({}, devices).empty());
}

TEST(WishSummary, JoinedAndCutAtSixHundredCharacters) {
  const std::vector<proto::Device> none;
  const std::vector<proto::WishChange> two{wc::RemoveRule{1}, wc::EncryptNames{true}};
  EXPECT_EQ(wish_summary(two, none), "remove rule 1; encrypted names on");
  EXPECT_EQ(wish_summary({}, none), "");
  // Builds a phrase of 7 + `letters` characters, "remove " being the 7. The letter is a string so
  // that one of two bytes can be repeated as well.
  auto person = [](std::size_t letters, const std::string& letter) {
    std::string email;
    for (std::size_t i = 0; i < letters; ++i) email += letter;
    return std::vector<proto::WishChange>{wc::RemovePerson{email}};
  };
  // "remove " and 593 letters: exactly 600 characters stay whole.
  EXPECT_EQ(wish_summary(person(593, "a"), none).size(), 600u);
  // 7 + 594 is 601, one too many. The cut leaves 7 + 590 characters and adds three dots, so the
  // result is again 600 long.
  const std::string cut = wish_summary(person(594, "a"), none);
  EXPECT_EQ(cut, "remove " + std::string(590, 'a') + "...");
  // Two-byte letters count once each, and the cut keeps them whole.
  std::string e_acute_590;
  // These two bytes are one letter in UTF-8, so the 590 letters take 1180 bytes. A limit counted
  // in bytes would cut far earlier.
  for (int i = 0; i < 590; ++i) e_acute_590 += "\xc3\xa9";
  EXPECT_EQ(wish_summary(person(594, "\xc3\xa9"), none), "remove " + e_acute_590 + "...");
}

TEST(RuleChangeLines, RulesAndApprovalsInTheFirstListsOrder) {
  // Rule 1 is the same in both lists but stands at another place, and gives no line. Rule 2 keeps
  // its number with another text, so it counts as both added and removed.
  const std::vector<RuleEntry> old_rules{{1, "* -> nas: exec"}, {2, "* -> web: read"}};
  const std::vector<RuleEntry> new_rules{{2, "* -> web: all"}, {1, "* -> nas: exec"}, {3, "tag:a -> *: shell"}};
  // The entry that is there already must stay first: the functions append and do not clear the
  // list.
  std::vector<std::string> lines{"before"};
  describe_added_rules(new_rules, old_rules, lines);
  describe_removed_rules(old_rules, new_rules, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "added rule #2: * -> web: all",
                                             "added rule #3: tag:a -> *: shell", "removed rule #2: * -> web: read"}));

  proto::Device nas;
  nas.id = id_of(1);
  nas.name = "nas";
  mesh::rules::Approval wide{4, nas.id, *proto::Subnet::parse("10.1.0.0/16")};
  // Parsed without a prefix length, a lone address is also printed without one.
  mesh::rules::Approval host{5, nas.id, *proto::Subnet::parse("10.1.2.3")};
  mesh::rules::Approval unknown{6, id_of(9), *proto::Subnet::parse("fd00::/64")};
  // Same number and subnet as `wide` but on another machine. `wide` is in both lists and gives no
  // line, yet this one is reported as ended, so the number alone does not identify an approval.
  mesh::rules::Approval moved = wide;
  moved.machine = id_of(9);
  const std::vector<mesh::rules::Approval> before{wide, moved};
  const std::vector<mesh::rules::Approval> after{wide, host, unknown};
  lines.clear();
  // An unknown machine has an empty name, which explains the two blanks in a row in the expected
  // lines.
  const MachineName name_of = [&](const proto::EndpointId& id) { return id == nas.id ? nas.name : std::string(); };
  describe_new_approvals(after, before, name_of, lines);
  describe_ended_approvals(before, after, name_of, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"approved 10.1.2.3 behind nas (#5)", "approved fd00::/64 behind  (#6)",
                                             "ended the approval of 10.1.0.0/16 behind  (#4)"}));
}

}  // namespace
}  // namespace quorvel::store
