// The service's records, checks and sentences, without a server.

#include <gtest/gtest.h>

#include "control/server/keys_people.hpp"
#include "control/server/settings.hpp"
#include "control/signed/describe_change.hpp"
#include "control/signed/trust_checks.hpp"
#include "control/signed/trust_codec.hpp"

namespace quorvel::signed_rules {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte of the id is n, so two ids are equal exactly when their numbers are. They belong to
// no real key pair, which is enough here because these tests compare ids and sign nothing.
proto::Bytes32 id_of(std::uint8_t n) {
  proto::Bytes32 id{};
  id.fill(n);
  return id;
}

TEST(TrustAnswerBytes, FollowTheWireLayout) {
  struct Case {
    const char* what;
    TrustAnswer answer;
    Bytes bytes;
  };
  // The first byte picks the kind of answer: 0 unsigned, 1 state, 2 done, 3 behind, 4 refused.
  // Numbers follow as varints with the low seven bits first. 300 is 2 * 128 + 44, so it becomes
  // 0xAC (44 with the continuation bit) and then 0x02. The refusal writes its code as 2 and its
  // empty message as a length of 0.
  const std::vector<Case> cases{
      {"unsigned", proto::trust_answer::Unsigned{}, {0}},
      {"done", proto::trust_answer::Done{}, {2}},
      {"behind 300", proto::trust_answer::Behind{300}, {3, 0xAC, 0x02}},
      {"refused", proto::trust_answer::Refused{{proto::ControlErrorCode::Forbidden, ""}}, {4, 2, 0}},
      {"empty state", proto::trust_answer::State{}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_trust_answer(c.answer), c.bytes) << c.what;

  // The ticket's trust part is not carried by this answer. Setting it and clearing it must give
  // the same bytes, so a device cannot learn from this encoding whether it was there.
  proto::JoinTicket ticket;
  ticket.key = "k";
  ticket.trust = proto::TicketTrust{};
  const Bytes with_trust = encode_trust_answer(proto::trust_answer::Ticket{ticket});
  ticket.trust.reset();
  EXPECT_EQ(with_trust, encode_trust_answer(proto::trust_answer::Ticket{ticket}));
}

TEST(TrustRecordReaders, RefuseWhatDoesNotRead) {
  using Kind = proto::DecodeErrorKind;
  // The result is turned round: an empty optional means that the request was read, and a value is
  // the kind of error that stopped it.
  auto request_error = [](Bytes b) {
    auto r = decode_trust_request(b);
    return r ? std::optional<Kind>() : std::optional<Kind>(r.error().kind);
  };
  // 10 lies outside the known requests, while 9 is known but needs more than the three bytes that
  // follow it. 6 stands alone as a complete request, so it reads without an error.
  EXPECT_EQ(request_error({10}), Kind::UnknownVariant);
  EXPECT_EQ(request_error({9, 1, 2, 3}), Kind::EndOfInput);
  EXPECT_EQ(request_error({6}), std::nullopt);

  // number 1, before and document, no signers, then a recovery option byte of 2.
  Bytes header{1};
  // The 64 zero bytes are the two 32-byte hashes. An option byte may be 0 or 1 only. The input
  // ends right after the 2, so a reader that let it pass would report EndOfInput, and BadOption
  // proves that the byte itself was checked.
  header.resize(1 + 64, 0);
  header.push_back(0);
  header.push_back(2);
  proto::Reader hr(header);
  auto h = proto::read_value<proto::SignedHeader>(hr);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, Kind::BadOption);

  // No headers, empty document and directory, then 1,000,000 seals announced
  // in a 100-byte body: the reader fails at the end instead of reserving.
  Bytes versions{0, 0, 0, 0xC0, 0x84, 0x3D};
  // The count is the varint C0 84 3D: 64 + 4 * 128 + 61 * 16384 = 1,000,000. Only 94 zero bytes
  // follow it.
  versions.resize(100, 0);
  proto::Reader vr(versions);
  auto v = proto::read_value<Versions>(vr);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Kind::EndOfInput);
}

TEST(TrustRecordReaders, ClaimHostsUpToSixteenBits) {
  proto::Claim claim;
  claim.device = id_of(1);
  claim.place = proto::Place::App;
  claim.proof = proto::claim_proof::Ticket{id_of(2), Bytes(64, 7)};
  claim.name = "laptop";
  // 65535 is the largest value of sixteen bits. As a varint it is FF FF 03: 127 + 127 * 128 + 3 *
  // 16384.
  claim.host = 65535;
  Bytes bytes = proto::encode_body(claim);
  auto back = proto::decode_body<proto::Claim>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, claim);

  // The same host written in four varint bytes.
  const Bytes three{0xFF, 0xFF, 0x03};
  // The search finds the host and nothing else, since the ids, the signature and the name before
  // it hold no 0xFF byte.
  auto at = std::search(bytes.begin(), bytes.end(), three.begin(), three.end());
  ASSERT_NE(at, bytes.end());
  const Bytes four{0xFF, 0xFF, 0x83, 0x00};
  // Erasing makes the old iterator invalid, so the insertion must use the one that erase returns.
  // The last byte 03 becomes 83 00, which still reads as 65535. The refusal is therefore about the
  // needlessly long spelling and not about the range.
  at = bytes.erase(at, at + 3);
  bytes.insert(at, four.begin(), four.end());
  auto refused = proto::decode_body<proto::Claim>(bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, proto::DecodeErrorKind::BadVarint);
}

// Fills in only what the signer checks look at: the number, the devices that may sign the
// following version, and the device that signed this one. The signature stays empty, so these
// headers suit checks of who signed, not of whether the signature fits.
proto::SignedHeader header(std::uint64_t number, std::vector<proto::Bytes32> signers, proto::Bytes32 by) {
  proto::SignedHeader h;
  h.header.number = number;
  h.header.signers = std::move(signers);
  h.by = by;
  return h;
}

TEST(SignerChecks, EachNewVersionSignedByOneItsPredecessorAllows) {
  const auto a = id_of(1), b = id_of(2), c = id_of(3);
  const std::vector<proto::SignedHeader> stored{header(4, {a}, a)};
  struct Case {
    const char* what;
    std::vector<proto::SignedHeader> proposed;
    bool unlisted;
  };
  // The stored version 4 lets only a sign version 5. Versions up to 4 are passed over, so c does
  // not matter in the first case. From 5 on, each header is held against the list in the one just
  // before it: in the last case a is named by version 4, but version 5 names only b, so a may not
  // sign 6. One bad signer is enough, even when a good one follows.
  const std::vector<Case> cases{
      {"nothing newer", {header(3, {a}, c), header(4, {a}, c)}, false},
      {"signed by the stored signer, then by the one it names", {header(5, {b}, a), header(6, {b}, b)}, false},
      {"a stranger first, a good one after", {header(5, {a}, c), header(6, {a}, a)}, true},
      {"a device the previous proposed version does not name", {header(5, {b}, a), header(6, {b}, a)}, true},
  };
  for (const Case& k : cases) EXPECT_EQ(first_unlisted_signer(stored, k.proposed), k.unlisted) << k.what;
  const std::vector<proto::SignedHeader> no_signers{header(4, {}, a)}, one_newer{header(5, {a}, a)};
  // An empty list allows nobody, not everybody. Even a, which signed version 4 itself, may not
  // sign version 5.
  EXPECT_TRUE(first_unlisted_signer(no_signers, one_newer));
  EXPECT_TRUE(is_signer(stored, a));
  EXPECT_FALSE(is_signer(stored, b));
}

TEST(SignerChecks, WaitingDevicesOfTheCallersPersonOnly) {
  auto waiting = [](std::uint8_t n, proto::Place place, std::optional<std::string> email) {
    proto::Waiting w;
    w.id = id_of(n);
    w.place = place;
    w.email = std::move(email);
    return w;
  };
  const std::vector<proto::Waiting> all{
      waiting(1, proto::Place::App, "ann@example.com"),      // the caller
      waiting(2, proto::Place::App, "ann@example.com"),      // kept
      waiting(3, proto::Place::Machine, "ann@example.com"),  // a machine
      waiting(4, proto::Place::Service, "Ann@example.com"),  // another letter case
      waiting(5, proto::Place::Service, std::nullopt),       // nobody's
      waiting(6, proto::Place::Service, "ann@example.com"),  // kept
  };
  // A device is kept when its address equals the caller's letter for letter, it is not a machine,
  // and it is not the calling device itself. Those kept stay in their original order.
  const auto kept = keep_own_waiting(all, id_of(1), "ann@example.com");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, id_of(2));
  EXPECT_EQ(kept[1].id, id_of(6));

  const std::vector<mesh::rules::Entry> people{{7, "ann@example.com", "Ann", 0}, {8, "Bo@example.com", "Bo", 0}};
  ASSERT_NE(person_by_email(people, "  ANN@Example.com "), nullptr);
  EXPECT_EQ(person_by_email(people, "  ANN@Example.com ")->number, 7u);
  EXPECT_EQ(person_by_email(people, "bo@example.com"), nullptr);
}

TEST(RuleLines, NamePeopleAndPermissionsAsPeopleRead) {
  mesh::rules::Directory directory;
  directory.people = {{7, "ann@example.com", "Ann", 0}};
  std::vector<RuleLine> lines;
  // "#7" is a person's number and is replaced by the address from the directory. "#x7" is not a
  // number, so it is printed unchanged. 127 has all seven permission bits set and reads as "all";
  // 5 has two bits set and gives two names.
  access_rule_lines(std::vector<proto::Rule>{{1, {proto::selector::User{"#7"}, proto::selector::Any{}, {127}}},
                                             {2, {proto::selector::User{"#x7"}, proto::selector::Tag{"lab"}, {5}}}},
                    &directory, lines);
  proto::Ports ports;
  ports.ranges = {{22, 22}, {8000, 8010}};
  // These lines are added after the access rules in the same vector. Nobody in the directory has
  // number 9, so "#9" stays as it is. A range whose ends are equal prints as one port.
  port_rule_lines(
      std::vector<proto::PortRule>{{3, {proto::selector::User{"#9"}, proto::selector::Device{"nas"}, ports}}},
      &directory, lines);
  const std::vector<RuleLine> expected{{1, "user:ann@example.com -> *: all"},
                                       {2, "user:#x7 -> tag:lab: exec,read"},
                                       {3, "user:#9 -> nas: ports 22,8000-8010"}};
  EXPECT_EQ(lines, expected);
}

TEST(ChangeSentences, DurationsAndSettings) {
  // A larger unit is used only from two of it upwards, and the rest is cut off, not rounded. 119
  // stays in seconds and 120 becomes 2m; 7199 is 119 minutes and 59 seconds and gives 119m.
  const std::vector<std::pair<std::uint64_t, std::string>> durations{
      {90, "90s"}, {119, "119s"}, {120, "2m"}, {7199, "119m"}, {10800, "3h"}, {172799, "47h"}, {172800, "2d"}};
  for (const auto& [secs, text] : durations) EXPECT_EQ(server::duration_text(secs), text) << secs;
  proto::NetworkSettings s;
  s.approve_devices = true;
  s.max_device_age_secs = 86400 * 30;
  s.reports = {true, false};
  // A setting that is switched off is put in words too: the second report flag is false and gives
  // "without a log of changes".
  EXPECT_EQ(server::describe_settings(s),
            "new devices need approval, devices expire after 30d, devices report their connections, without a log of "
            "changes");
}

TEST(ChangeSentences, SayWhatTheNewVersionChanged) {
  store::Known before;
  before.headers.push_back(header(1, {id_of(1)}, id_of(1)));
  before.document.people = {{1, proto::Role::Admin}, {2, proto::Role::Member}};
  before.directory = mesh::rules::Directory{};
  before.directory->people = {{1, "ann@example.com", "Ann", 0}, {2, "bo@example.com", "Bo", 0}};
  mesh::rules::Member nas;
  nas.id = id_of(9);
  nas.name = "nas";
  nas.tags = {"a", "b"};
  mesh::rules::Member printer;
  printer.id = id_of(11);
  printer.name = "printer";
  before.document.devices = {nas, printer};
  // Comparing a state with itself must give no sentences, or an unchanged version would appear to
  // have changed something.
  EXPECT_TRUE(describe_rules_change(before, before, 0).empty());

  store::Known after = before;
  after.headers = {header(2, {id_of(1)}, id_of(1))};
  after.headers.back().header.recovery = id_of(5);
  // Who belongs to the network is read from the document, and the directory only supplies the
  // addresses. Bo's entry stays in the directory, yet he is reported as removed because number 2
  // is gone from the document.
  after.document.people = {{1, proto::Role::Admin}, {3, proto::Role::Member}};
  after.directory->people.push_back({3, "cy@example.com", "Cy", 0});
  after.document.devices.front().tags = {"b", "c"};
  // The printer is the last device at this point, so it has to be taken off before the laptop is
  // appended.
  after.document.devices.pop_back();
  mesh::rules::Member laptop;
  laptop.id = id_of(10);
  laptop.name = "laptop";
  laptop.owner = 3;
  after.document.devices.push_back(laptop);
  // The order is part of what is checked: the recovery code, people added and then removed,
  // changed tags, approved devices, removed devices. For tags, the added ones come before the
  // removed ones.
  const std::vector<std::string> expected{
      "made a recovery code", "added cy@example.com as member", "removed bo@example.com", "tags of nas: +c -a",
      "approved device laptop of cy@example.com", "removed device printer"};
  EXPECT_EQ(describe_rules_change(before, after, 0), expected);

  // A device admitted by its own claim was audited when the claim came.
  proto::Claim claim;
  // The claim is put into the earlier state, under the laptop's id. The same two versions are then
  // compared again, and the approval sentence for that device must be gone.
  claim.device = laptop.id;
  before.claims.push_back(claim);
  const auto with_claim = describe_rules_change(before, after, 0);
  EXPECT_EQ(std::count(with_claim.begin(), with_claim.end(), "approved device laptop of cy@example.com"), 0);
}

}  // namespace
}  // namespace quorvel::signed_rules
