// What a machine's buttons allow, with the reason each refusal shows, and
// how an edited tag text compares with the machine's tags.

#include "desktop/machines/machine_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using P = proto::Permissions;

TEST(MachineActions, EachButtonWorksOrSaysWhyNot) {
  struct Case {
    const char* what;
    std::uint8_t bits;
    bool online, local, ports;
    // Terminal, Screen, Files, Open a port, Logs: "" when it works.
    std::array<std::string, 5> want;
  };
  const std::string off = "This machine is offline";
  const std::uint8_t all = P::exec | P::shell | P::read | P::write | P::screen;
  const Case cases[] = {
      {"everything, online", all, true, false, true, {"", "", "", "", ""}},
      {"everything, offline", all, false, false, true, {off, off, off, "", off}},
      {"this computer",
       all,
       true,
       true,
       true,
       {"", "This is the computer you are using", "", "", ""}},
      {"this computer, offline and no screen",
       P::shell,
       false,
       true,
       false,
       {off, "This is the computer you are using", "You may not read files here", "You may not use ports here",
        "You may not read its logs"}},
      // What the person may not do counts before that the machine is away.
      {"nothing, offline",
       0,
       false,
       false,
       false,
       {"You may not open shells here", "You may not use the screen here", "You may not read files here",
        "You may not use ports here", "You may not read its logs"}},
      {"read only", P::read, true, false, false,
       {"You may not open shells here", "You may not use the screen here", "", "You may not use ports here", ""}},
  };
  for (const auto& c : cases) {
    proto::Device d;
    d.name = "nas";
    d.online = c.online;
    d.access.bits = c.bits;
    const auto states = machine_actions(d, c.local, c.ports);
    const char* labels[] = {"Terminal", "Screen", "Files", "Open a port", "Logs"};
    for (std::size_t i = 0; i < states.size(); ++i) {
      EXPECT_EQ(states[i].label, labels[i]) << c.what;
      EXPECT_EQ(std::string(states[i].refused.value_or("")), c.want[i]) << c.what << ": " << labels[i];
    }
  }
}

TEST(MachineActions, TagChangesOfAnEditedText) {
  struct Case {
    std::vector<std::string> current;
    std::string text;
    std::vector<std::string> add, remove;
  };
  const Case cases[] = {
      {{"web", "old"}, "web, web db", {"db"}, {"old"}},
      // The same tags in another order change nothing.
      {{"prod", "eu", "db"}, " db eu,prod ", {}, {}},
      {{"a", "b"}, "", {}, {"a", "b"}},
      // Written as typed: the rules refuse a tag that is not lower case,
      // and keep one written twice once.
      {{"prod"}, "Prod,  EU db", {"Prod", "EU", "db"}, {"prod"}},
      {{}, "new, new", {"new", "new"}, {}},
      // Pieces are trimmed of other blanks too.
      {{"x"}, ",,  ,\t", {}, {"x"}},
      {{}, "\tweb\n,db", {"web", "db"}, {}},
  };
  for (const auto& c : cases) {
    const auto changes = tag_changes(c.current, c.text);
    EXPECT_EQ(changes.add, c.add) << c.text;
    EXPECT_EQ(changes.remove, c.remove) << c.text;
    EXPECT_EQ(changes.empty(), c.add.empty() && c.remove.empty()) << c.text;
  }
}

// The pieces the rules would refuse are told before anything is sent: the
// first character outside the rule named as typed and by its number.
TEST(MachineActions, ATagTheRulesWouldRefuseIsToldWithTheCharacterOutsideTheRule) {
  const std::string rule = ": use 1-32 lower-case letters, digits or dashes";
  const struct {
    std::string text, refusal;
  } cases[] = {
      {"prod, eu-1", ""},
      {"prod\U0001F600", "invalid tag prod\U0001F600" + rule + " (\u201c\U0001F600\u201d, U+1F600, is none of them)"},
      {"ok Web", "invalid tag Web" + rule + " (\u201cW\u201d, U+0057, is none of them)"},
      {"caf\u00e9", "invalid tag caf\u00e9" + rule + " (\u201c\u00e9\u201d, U+00E9, is none of them)"},
      {"-x", "invalid tag -x" + rule},
      {std::string(33, 'a'), "invalid tag " + std::string(33, 'a') + rule},
  };
  for (const auto& c : cases) {
    const auto refusal = tag_refusal(tag_changes({}, c.text));
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::desktop
