/*
 * Tests how versions of the rules follow one another. A network starts with a checked version 1; a
 * draft is edited and signed into the next version, which is then checked on top of the rules
 * held. Passing the check does not change the held rules: a test that goes on from the new version
 * has to store the result itself. Refusals are compared by their full text, so that a case cannot
 * pass by failing for another reason.
 */
#include "mesh/rules/chain.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/signatures.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::Network;
using testing::t0;

// A small edit that does change the document: the second device gets one more tag.
void rename_tag(Draft& d) { d.document.devices[1].tags.push_back("office"); }

TEST(RulesChain, FirstVersionFromOverviewHoldsItsPeopleDevicesAndRules) {
  Network net;
  const CheckedRules& r = net.rules;
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.newest_number(), 1u);
  EXPECT_EQ(r.newest().header.before, Bytes32{});
  EXPECT_EQ(r.document.name, "home");
  ASSERT_EQ(r.document.devices.size(), 2u);
  EXPECT_EQ(r.document.devices[0].place, Place::App);
  EXPECT_EQ(r.document.devices[0].owner, std::optional<std::uint32_t>(1));
  EXPECT_EQ(r.document.devices[0].host, std::optional<std::uint16_t>(7));
  EXPECT_EQ(r.document.devices[1].place, Place::Machine);
  ASSERT_EQ(r.document.access.size(), 1u);
  EXPECT_EQ(r.document.access[0].id, 2u);
  // The rule names the person by number; the address is found only in the directory.
  EXPECT_EQ(std::get<proto::selector::User>(r.document.access[0].spec.from).email, "#1");
  // The person has id 1 and the access rule id 2, so 3 is the next one free.
  EXPECT_EQ(r.document.next, 3u);
  ASSERT_TRUE(r.directory);
  EXPECT_EQ(r.directory->people[0].email, "alice@example.com");
  EXPECT_EQ(r.newest().header.signers, std::vector<Bytes32>{net.admin.public_key()});
  EXPECT_TRUE(r.seals.empty());
}

TEST(RulesChain, NextVersionChainsAndAnEditThatChangesNothingYieldsNone) {
  Network net;
  NextVersion v2 = net.next(rename_tag, t0 + 10);
  auto checked = check_rules_chain(net.rules, testing::as_trust_state(v2), t0 + 20);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->newest_number(), 2u);
  EXPECT_EQ(checked->headers.size(), 2u);
  EXPECT_EQ(checked->document.devices[1].tags, std::vector<std::string>{"office"});
  // The next draft must start from version 2, where the tag is already set.
  net.rules = std::move(*checked);

  auto draft = begin_draft(net.rules, net.admin.public_key(), t0 + 30);
  ASSERT_TRUE(draft);
  draft->document.devices[1].tags = {"office"};  // already so
  record_pq_keys(*draft, net.admin, false, {});
  auto none = make_next_version(std::move(*draft), &net.rules, net.admin);
  ASSERT_TRUE(none) << none.error().text();
  // No change is a success without a version, not an error.
  EXPECT_FALSE(none->has_value());
}

TEST(RulesChain, SealedVersionsVerifyAndReceiversCheckTheirSeals) {
  Network net(true);
  ASSERT_EQ(net.rules.seals.size(), 1u);
  ASSERT_TRUE(net.rules.signers_in_force);
  EXPECT_EQ(net.rules.signers_in_force->devices.size(), 1u);

  NextVersion v2 = net.next(rename_tag, t0 + 10);
  ASSERT_EQ(v2.seals.size(), 1u);
  auto ok = check_rules_chain(net.rules, testing::as_trust_state(v2), t0 + 20);
  ASSERT_TRUE(ok) << ok.error().text();

  // Without its seal the version is refused; with a damaged seal too.
  proto::TrustState unsealed = testing::as_trust_state(v2);
  // Version 1 of this network is sealed, and the versions after it need a seal too.
  unsealed.seals.clear();
  EXPECT_EQ(check_rules_chain(net.rules, unsealed, t0 + 20).error().text(),
            "version 2 of the rules has no post-quantum signature, which this network needs; the admin's device that "
            "made it needs an update");
  proto::TrustState damaged = testing::as_trust_state(v2);
  damaged.seals[0].sig[100] ^= 1;
  EXPECT_EQ(check_rules_chain(net.rules, damaged, t0 + 20).error().text(),
            "version 2 of the rules has a wrong post-quantum signature");
}

TEST(RulesChain, DatesTooFarAheadAreRefusedAndNowZeroTurnsTheTestOff) {
  Network net;
  NextVersion v2 = net.next(rename_tag, t0 + 1'000'000);
  // Read from the header, so that the cases below sit exactly at the limit.
  const std::uint64_t dated = v2.headers[0].header.time_ms;
  struct Case {
    std::uint64_t now;
    bool ok;
  };
  // A date may be up to 600,000 ms, ten minutes, ahead of now. One millisecond more is refused,
  // and a now of 0 skips the test.
  for (const Case c : {Case{dated - 600'000, true}, Case{dated - 600'001, false}, Case{0, true}}) {
    auto r = check_rules_chain(net.rules, testing::as_trust_state(v2), c.now);
    EXPECT_EQ(r.has_value(), c.ok) << c.now;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "version 2 of the rules is dated too far in the future");
    }
  }
}

TEST(RulesChain, HeldNumbersMustMatchAndDifferentSignerIsAccepted) {
  Network net;
  proto::TrustState again;
  // Headers alone are enough here: they bring no version beyond the one held, and the result
  // equals the held rules.
  again.headers = net.rules.headers;
  auto same = check_rules_chain(net.rules, again, t0);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, net.rules);

  proto::TrustState other = again;
  // Not signed again, yet the text speaks of two versions: the header is compared with the one
  // held under its number.
  other.headers[0].header.time_ms += 1;
  EXPECT_EQ(check_rules_chain(net.rules, other, t0).error().text(), "there are two different versions 1 of the rules");

  proto::TrustState resigned = again;
  // The same header signed by another key. For a version already held the content has to match,
  // not the signer.
  resigned.headers[0] = sign_header(net.nas, resigned.headers[0].header);
  EXPECT_TRUE(check_rules_chain(net.rules, resigned, t0));
}

TEST(RulesChain, WrongSignaturesAndForeignSignersAreRefused) {
  Network net;
  NextVersion v2 = net.next(rename_tag, t0 + 10);
  struct Case {
    const char* what;
    std::function<void(proto::SignedHeader&)> damage;
    std::string text;
  };
  // The cases that change the header sign it again. Otherwise the signature would be wrong too,
  // and the time or number would not be what is refused.
  const std::vector<Case> cases = {
      {"63-byte signature", [](auto& h) { h.sig.pop_back(); }, "version 2 of the rules has a wrong signature"},
      {"65-byte signature", [](auto& h) { h.sig.push_back(0); }, "version 2 of the rules has a wrong signature"},
      {"by no curve point", [](auto& h) { h.by.fill(0xff); }, "version 2 of the rules has a wrong signature"},
      {"signed by the machine", [&](auto& h) { h = sign_header(net.nas, h.header); },
       "version 2 of the rules was not signed by an admin's device"},
      {"earlier time", [&](auto& h) { h.header.time_ms = t0 - 1; h = sign_header(net.admin, h.header); },
       "version 2 of the rules has an earlier time than version 1"},
      {"gap", [&](auto& h) { h.header.number = 3; h = sign_header(net.admin, h.header); },
       "version 3 of the rules does not come after version 1"},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy of the sound version 2.
    proto::TrustState s = testing::as_trust_state(v2);
    c.damage(s.headers[0]);
    auto r = check_rules_chain(net.rules, s, t0 + 20);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

TEST(RulesChain, AThousandAndOneVersionsKeepTheNewestThousand) {
  Network net(true);
  proto::TrustState all;
  all.headers = net.rules.headers;
  all.seals = net.rules.seals;
  // Version 1 is set aside here, before the loop moves the network's rules on.
  CheckedRules held = net.rules;
  for (int i = 0; i < 1000; ++i) {
    // A different tag each round, since an edit that changes nothing yields no version, and a time
    // that grows, since an earlier one is refused.
    NextVersion v = net.next([&](Draft& d) { d.document.devices[1].tags = {"t" + std::to_string(i)}; }, t0 + 10 + i);
    testing::append(all, v);
    auto step = check_rules_chain(net.rules, testing::as_trust_state(v), 0);
    ASSERT_TRUE(step) << step.error().text();
    net.rules = std::move(*step);
  }
  // The chain carries all headers and seals but only the newest document and directory.
  all.document = net.rules.document_bytes;
  all.directory = net.rules.directory_bytes;
  auto checked = check_first_version(all);
  ASSERT_TRUE(checked) << checked.error().text();
  // Version 1 and the 1000 from the loop make 1001. The oldest is dropped, so headers and seals
  // both begin at number 2.
  EXPECT_EQ(checked->headers.size(), 1000u);
  EXPECT_EQ(checked->headers.front().header.number, 2u);
  EXPECT_EQ(checked->newest_number(), 1001u);
  EXPECT_EQ(checked->seals.front().number, 2u);
  EXPECT_EQ(checked->seals.size(), 1000u);

  // The same chain on top of version 1 alone.
  auto on_top = check_rules_chain(held, all, t0 + 5000);
  ASSERT_TRUE(on_top) << on_top.error().text();
  EXPECT_EQ(on_top->headers.size(), 1000u);
}

}  // namespace
}  // namespace quorvel::mesh::rules
