/*
 * Checks how the rules document is written, read and validated, and how selectors and references
 * to people are parsed. A document is an encoded core followed by a list of numbered parts, so the
 * tests either go through write_rules_document or join a core to parts of their own making. The
 * validation cases each spoil a fresh copy of the fixture's document. The selector tests run on
 * plain text and compare the form written back, or the failure, with the expected string.
 */
#include "mesh/rules/document.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/run_as.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::Network;

// The core without a part list, which is the prefix that every written document starts with.
ByteString core_of(const Document& d) { return proto::encode_body(d); }

constexpr std::string_view unreadable = "the network's rules cannot be read; this program may need an update";

TEST(RulesDocument, EmptyPartsEncodeAsCoreThenOnlyTheSubnetPart) {
  Network net;
  const Document& d = net.rules.document;
  ByteString expected = core_of(d);
  // With nothing else set, these five bytes are all that follows the core.
  for (std::uint8_t b : {1, 1, 2, 0, 0}) expected.push_back(b);
  EXPECT_EQ(write_rules_document(d, std::nullopt), expected);
  EXPECT_EQ(net.rules.document_bytes, expected);
  EXPECT_EQ(write_rules_document(d, std::nullopt), write_rules_document(d, std::nullopt));
}

TEST(RulesDocument, PartsWrittenByConditionAndKeptEmptyAfterThePrevious) {
  Network net;
  Document d = net.rules.document;
  // Differs from the default, where both flags are on, and so forces the reports part to be
  // written.
  d.settings.reports = {false, true};
  ByteString bytes = write_rules_document(d, std::nullopt);
  auto decoded = decode_rules_document(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->parts.size(), 2u);
  EXPECT_EQ(decoded->parts[1].kind, 8u);
  // The two flags in the order they were set above.
  EXPECT_EQ(decoded->parts[1].bytes, (ByteString{0, 1}));

  d.exits.approved.push_back(ExitApproval{99, d.devices[1].id});
  const ByteString with_exit = write_rules_document(d, std::nullopt);
  d.exits.approved.clear();
  // The second argument is the previous version's bytes. The approval is gone, but because the
  // previous version had an exit part it is written again, empty. Without those bytes the list
  // would be back to two parts.
  auto after = decode_rules_document(write_rules_document(d, std::span<const std::uint8_t>(with_exit)));
  ASSERT_TRUE(after);
  // The subnet part, the emptied exit part and the reports, which are still switched off.
  ASSERT_EQ(after->parts.size(), 3u);
  EXPECT_EQ(after->parts[1].kind, 3u);
  EXPECT_EQ(after->parts[1].bytes, (ByteString{0, 0}));
}

TEST(RulesDocument, ReadingPartsAndTheirFaults) {
  Network net;
  const ByteString core = core_of(net.rules.document);
  // Joins any parts to a good core without going through write_rules_document, which allows lists
  // such as a repeated kind.
  auto with_parts = [&](std::vector<Part> parts) {
    ByteString b = core;
    proto::encode_body_append(b, parts);
    return b;
  };
  struct Case {
    const char* what;
    ByteString bytes;
    std::string error;  // empty: reads
  };
  // The part list may be missing altogether, and a kind the reader does not know is passed over. A
  // repeated kind and a stray byte after the list share one message. A bad value inside a known
  // part makes the whole document unreadable, just as a core cut short by one byte does.
  const std::vector<Case> cases = {
      {"core alone", core, ""},
      {"empty part list", with_parts({}), ""},
      {"unknown kind 99", with_parts({{1, {0, 0}}, {99, {1, 2, 3}}}), ""},
      {"kind 5 twice", with_parts({{5, {1}}, {5, {2}}}),
       "the network's rules have something after them that does not belong there"},
      {"a byte after the list", [&] { auto b = with_parts({}); b.push_back(0); return b; }(),
       "the network's rules have something after them that does not belong there"},
      {"kind 8 with a 2", with_parts({{8, {2, 1}}}), std::string(unreadable)},
      {"kind 4 with a 2", with_parts({{4, {2, 0, 0}}}), std::string(unreadable)},
      {"cut core", ByteString(core.begin(), core.end() - 1), std::string(unreadable)},
  };
  for (const Case& c : cases) {
    auto r = read_rules_document(c.bytes);
    if (c.error.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful read.
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      // Has to be fatal: the next line asks for the error, which exists only if the read was
      // refused.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
  // Without part 8 the reports are on; a part of kind 11 is lost on writing again.
  auto read = read_rules_document(with_parts({{11, {7}}}));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->settings.reports.on && read->settings.reports.log);
  EXPECT_EQ(write_rules_document(*read, std::nullopt), write_rules_document(net.rules.document, std::nullopt));
}

TEST(RulesDocument, SizeLimitComesBeforeDecoding) {
  ByteString big(max_document_bytes + 1, 0);
  EXPECT_EQ(read_rules_document(big).error().text(), "the network's rules is too large");
  // At exactly the limit the size check lets the bytes through, and the zeros then fail to decode
  // with another message. The comparison relies on that failure, since it reads error().
  ByteString exact(max_document_bytes, 0);
  EXPECT_NE(read_rules_document(exact).error().text(), "the network's rules is too large");
}

TEST(RulesDocument, PortRangesAreNormalisedOnReading) {
  Network net;
  Document d = net.rules.document;
  // Taking the id from next and advancing it keeps next above every number given out; validation
  // refuses a document where it lags behind.
  proto::PortRule rule{d.next++, {proto::selector::Any{}, proto::selector::Device{"nas"}, {}}};
  // The first two ranges overlap and merge into 10-30. The range starting at port 0 and the
  // reversed one are dropped without failing the read.
  rule.spec.ports.ranges = {{10, 20}, {15, 30}, {0, 5}, {40, 35}};
  d.ports.push_back(rule);
  auto read = read_rules_document(write_rules_document(d, std::nullopt));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->ports.back().spec.ports.ranges, (std::vector<proto::PortRange>{{10, 30}}));
}

TEST(RulesDocument, AdminDevicesLeaveOutMachinesAndDevicesOfMembers) {
  Network net;
  Document d = net.rules.document;
  d.people.push_back(Person{7, Role::Member});
  // The device says Admin but its owner, person 7, is only a member, so it must not count.
  Member of_member{testing::key_of(5).public_key(), "phone", Place::App, Role::Admin, 7, {}, {}, 0};
  d.devices.push_back(of_member);
  // Validation would refuse a machine with this role. admin_devices is called without validation
  // here, so it has to leave the machine out by itself.
  d.devices[1].role = Role::Admin;  // the machine
  EXPECT_EQ(admin_devices(d), std::vector<Bytes32>{net.admin.public_key()});
}

TEST(RulesDocument, ValidationRefusesWithTheFirstFailingCheck) {
  Network net;
  struct Case {
    const char* what;
    std::function<void(Document&)> change;
    std::string text;
  };
  // Each row breaks one rule, and its text shows which check answered. Host 4094 is just past the
  // end, as 4093 is accepted below. The rule for "#01" fails because a stored person number has no
  // leading zero. An empty post-quantum part is enough to demand an admin's device with such
  // signatures, which the fixture lacks.
  const std::vector<Case> cases = {
      {"empty name", [](Document& d) { d.name.clear(); }, "the network needs a name"},
      {"name of 257 bytes", [](Document& d) { d.name.assign(257, 'a'); }, "the network needs a name"},
      {"upper-case device name", [](Document& d) { d.devices[1].name = "Nas"; }, "Nas is not a name for a device"},
      {"machine with an owner", [](Document& d) { d.devices[1].owner = 1; },
       "nas is a machine, and machines belong to nobody"},
      {"machine admin", [](Document& d) { d.devices[1].role = Role::Admin; },
       "nas is a machine, and machines belong to nobody"},
      {"host 4094", [](Document& d) { d.devices[1].host = 4094; }, "nas has no possible address"},
      {"same host twice", [](Document& d) { d.devices[1].host = d.devices[0].host; },
       "two devices have the same key, name or address"},
      {"number too early", [](Document& d) { d.next = 2; }, "a number was given out too early"},
      {"first /20 of the block", [](Document& d) { d.ranges.v4.octets = {198, 18, 0, 0}; },
       "the network has no possible addresses"},
      {"last /20 of the block", [](Document& d) { d.ranges.v4.octets = {198, 19, 240, 0}; },
       "the network has no possible addresses"},
      {"no admin left", [](Document& d) { d.people[0].role = Role::Member; },
       "at least one admin's device has to stay: nobody could change the rules any more"},
      {"pq part without admin keys", [](Document& d) { d.pq = PostQuantum{}; },
       "at least one admin's device with post-quantum signatures has to stay: nobody could change the rules any more"},
      {"rule for nobody",
       [](Document& d) { std::get<proto::selector::User>(d.access[0].spec.from).email = "#01"; },
       "a rule is for somebody who is not here"},
      {"DNS settings out of their normal form", [](Document& d) { d.dns.allowed = {"Ads.Example"}; },
       "the DNS settings are not in their proper form"},
      {"a front at a name the machine resolves",
       [](Document& d) {
         // The target is a name that would have to be resolved on the machine. A bare port, like
         // the 8080 of the device tests, is for admins to choose.
         d.fronts.push_back(Chosen{d.devices[1].id, Front{std::nullopt, "nas.lan:80", std::nullopt}});
       },
       "admins choose a port or an address; names that the machine resolves are for its administrator"},
      {"an account for commands on an app",
       [](Document& d) {
         RunAsPolicy p;
         // The first device is present but is an app, and only a machine can be the scope of such
         // an account.
         p.uses.push_back(RunAsUse{proto::run_as_scope::Machine{d.devices[0].id}, {}, std::nullopt});
         d.run_as = encode_run_as_part(p);
       },
       "an account for commands is used on a machine that is not here, or is not one"},
      {"admin invite 7 days and 1 ms",
       [](Document& d) {
         // Seven days are 7 * 86'400'000 = 604'800'000 ms, so this invitation runs one millisecond
         // too long. The same invitation without the extra millisecond passes below.
         d.invites.push_back(Invite{{}, {}, KeyKind::Client, Role::Admin, {}, false, 0, 604'800'001, {}, 2});
       },
       "invitations that make admins work once and end within seven days"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one fault from hiding the next.
    Document d = net.rules.document;
    c.change(d);
    auto r = validate_rules_document(d);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  // The accepted side of the limits, all in one document: the highest host and an admin invitation
  // of exactly seven days.
  Document ok = net.rules.document;
  ok.devices[1].host = 4093;
  ok.invites.push_back(Invite{{}, {}, KeyKind::Client, Role::Admin, {}, false, 0, 604'800'000, {}, 2});
  // A run-as part that this program cannot read may be a newer program's.
  ok.run_as = {0xFF};
  EXPECT_TRUE(validate_rules_document(ok));
}

TEST(RulesDocument, DirectoryMustBeInItsProperFormAndFitTheRules) {
  Network net;
  auto bytes_of = [](Directory d) { return encode_directory(d); };
  Directory d = *net.rules.directory;
  Directory upper = d;
  // Still a valid address, just not in lower case. The reader refuses it instead of lowering it,
  // with a different message from the malformed address below.
  upper.people[0].email = "Alice@example.com";
  EXPECT_EQ(read_directory(bytes_of(upper)).error().text(), "the list of people is not in its proper form");
  Directory no_at = d;
  no_at.people[0].email = "alice.example.com";
  EXPECT_EQ(read_directory(bytes_of(no_at)).error().text(), "invalid email address alice.example.com");
  Directory twice = d;
  // Adds an entry numbered 1 with another address. This is caught only by comparing the list with
  // the rules, so directory_fits_rules is asked and not the reader.
  twice.people.push_back(Entry{1, "bob@example.com", "", 0});
  EXPECT_EQ(directory_fits_rules(twice, net.rules.document).error().text(),
            "the list of people does not fit the rules");
  EXPECT_TRUE(directory_fits_rules(d, net.rules.document));
}

TEST(RulesSelectors, TextsReadAsTheirSelectorsOrFail) {
  struct Case {
    std::string text;
    std::string written;  // the selector written back, or the failure
    bool ok;
  };
  // Lengths on both sides of the limits: a tag may have 32 characters and a device name 64.
  const std::string tag32(32, 'a'), tag33(33, 'a'), name64(64, 'b'), name65(65, 'b');
  // The prefix device: is optional and is dropped when written back. Prefixes and roles must be in
  // lower case, so Tag:web is taken for a device name and refused, while an address is trimmed and
  // lowered. A leading dash is wrong in a tag but allowed in a device name.
  const std::vector<Case> cases = {
      {"*", "*", true},
      {"  tag:web ", "tag:web", true},
      {"tag:", "invalid tag : use 1-32 lower-case letters, digits or dashes", false},
      {"tag:-x", "invalid tag -x: use 1-32 lower-case letters, digits or dashes", false},
      {"tag:" + tag32, "tag:" + tag32, true},
      {"tag:" + tag33, "invalid tag " + tag33 + ": use 1-32 lower-case letters, digits or dashes", false},
      {"role:admin", "role:admin", true},
      {"role:Admin", "unknown role Admin (use admin or member)", false},
      {"device:nas", "nas", true},
      {"nas", "nas", true},
      {"device:", "invalid selector device:: use *, a device name, tag:NAME or role:admin|member", false},
      {"-odd", "-odd", true},
      {name64, name64, true},
      {name65, "invalid selector " + name65 + ": use *, a device name, tag:NAME or role:admin|member", false},
      {"Tag:web", "invalid selector Tag:web: use *, a device name, tag:NAME or role:admin|member", false},
      {"user: Bob@Example.COM ", "user:bob@example.com", true},
      {"user:@example.com", "invalid email address @example.com", false},
      {"user:bob@example", "invalid email address bob@example", false},
      {"user:b,ob@example.com", "invalid email address b,ob@example.com", false},
      {"user:bob\u00a0x@example.com", "invalid email address bob\u00a0x@example.com", false},
      {"user:bob@x@example.com", "user:bob@x@example.com", true},
  };
  for (const Case& c : cases) {
    auto s = check_selector(c.text);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    // One comparison serves both outcomes, as written holds either the normal form or the failure.
    EXPECT_EQ(s ? selector_text(*s) : s.error().text(), c.written) << c.text;
  }
  // The ending is 12 characters long, so 242 + 12 = 254 is the longest address accepted and 255 is
  // refused.
  EXPECT_TRUE(check_email(std::string(242, 'a') + "@example.com"));
  EXPECT_FALSE(check_email(std::string(243, 'a') + "@example.com"));
}

// A network where the text looks like one (a "/", an address, a dot and no
// colon), a selector otherwise, each with its own reason when it is neither.
TEST(RulesSelectors, SelectorOrNetwork) {
  struct Case {
    const char* text;
    std::string written;
    bool network;
  };
  const Case cases[] = {
      {" 192.168.1.0/24 ", "192.168.1.0/24", true},
      {"10.0.0.7", "10.0.0.7", true},
      {"fd00::5", "fd00::5", true},
      {"10.0.0", "10.0.0 is not a network; write it as 192.168.1.0/24, or as one address", true},
      {"192.168.1.7/24", "192.168.1.7/24 is not a network; did you mean 192.168.1.0/24?", true},
      {"nas", "nas", false},
      {"tag:web", "tag:web", false},
      {"*", "*", false},
      {"", "invalid selector : use *, a device name, tag:NAME or role:admin|member", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_selector_or_subnet(c.text);
    std::string written = parsed.has_value() ? "" : parsed.error().text();
    if (parsed) {
      // Checked only for texts that parse. For a failing row the kind shows in the message, which
      // names either a network or a selector.
      EXPECT_EQ(std::holds_alternative<proto::Subnet>(*parsed), c.network) << c.text;
      written = std::visit(
          [](const auto& v) {
            // The lambda is compiled for each alternative of the variant, so the choice has to be
            // made at compile time: the selector types go to selector_text, and to_string is
            // called on the subnet.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, proto::Subnet>)
              return v.to_string();
            else
              return selector_text(v);
          },
          *parsed);
    }
    EXPECT_EQ(written, c.written) << c.text;
  }
}

TEST(RulesSelectors, PersonReferencesAndStoredForms) {
  const std::vector<Entry> entries = {{7, "p@example.com", "", 0}};
  // References typed by people are read loosely: a plus sign or a leading zero still means person
  // 7.
  EXPECT_EQ(resolve_person_ref(entries, "#+7"), "p@example.com");
  EXPECT_EQ(resolve_person_ref(entries, "#07"), "p@example.com");
  // This is 2^32 + 7, which would wrap round to person 7 in 32 bits. It has to come back
  // unchanged, as do the two references without digits.
  EXPECT_EQ(resolve_person_ref(entries, "#4294967303"), "#4294967303");
  EXPECT_EQ(resolve_person_ref(entries, "#+"), "#+");
  EXPECT_EQ(resolve_person_ref(entries, "#-"), "#-");
  // The stored form is strict where the typed one is not, so each person has a single spelling in
  // the rules.
  EXPECT_EQ(stored_person_number("#07"), std::nullopt);
  EXPECT_EQ(stored_person_number("#7"), std::optional<std::uint32_t>(7));
  // The address is trimmed and lowered before the lookup, then replaced by the person's number.
  auto stored = resolve_selector(entries, proto::selector::User{" P@example.com"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<proto::selector::User>(*stored).email, "#7");
  // An unknown address is an error here, whereas resolve_person_ref hands back a reference it
  // cannot resolve.
  EXPECT_EQ(resolve_selector(entries, proto::selector::User{"q@example.com"}).error().text(),
            "q@example.com is not in this network");
}

}  // namespace
}  // namespace quorvel::mesh::rules
