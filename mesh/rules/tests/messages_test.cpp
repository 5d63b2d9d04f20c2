/*
 * Tests which versions of the rules go into a message, and the questions asked of held rules, such
 * as whether they hang on one host or what role a waiting device would get. The message tests use
 * made-up rules from held, whose header numbers, seals and sizes are easy to predict, and compare
 * the version numbers that come out. Signatures play no part there, so their bytes serve just as
 * weight against the size limits.
 */
#include "mesh/rules/messages.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/questions.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::key_of;

// Held rules of versions first..last (not signed: the message code does not
// look at signatures), with a seal for every even number.
CheckedRules held(std::uint64_t first, std::uint64_t last, std::size_t sig_bytes = 64) {
  CheckedRules r;
  for (std::uint64_t n = first; n <= last; ++n) {
    proto::SignedHeader h;
    h.header.number = n;
    h.sig.assign(sig_bytes, 0);
    r.headers.push_back(h);
    if (n % 2 == 0) r.seals.push_back(proto::Seal{n, {}, {}, {}});
  }
  r.document_bytes = {1, 2, 3};
  r.directory_bytes = {4, 5};
  return r;
}

std::vector<std::uint64_t> numbers(const RulesVersions& m) {
  std::vector<std::uint64_t> out;
  for (const auto& h : m.headers) out.push_back(h.header.number);
  return out;
}

TEST(RulesMessages, WhichVersionsGoIntoAMessage) {
  const CheckedRules r = held(5, 10);
  struct Case {
    std::uint64_t after;
    std::optional<std::vector<std::uint64_t>> expected;
    bool document;
  };
  // With 5 to 10 held, a receiver at 4 can continue with 5, but one at 3 would miss version 4 and
  // gets nothing. One at 11 is ahead of what is held. One at 10 has the document already, so just
  // the newest header goes out.
  const std::vector<Case> cases = {
      {10, std::vector<std::uint64_t>{10}, false},  // the newest alone, without the document
      {11, std::nullopt, false},
      {4, std::vector<std::uint64_t>{5, 6, 7, 8, 9, 10}, true},  // one below the oldest held
      {3, std::nullopt, false},
      {7, std::vector<std::uint64_t>{8, 9, 10}, true},
  };
  for (const Case& c : cases) {
    auto m = rules_message_since(r, Since::after, c.after, std::nullopt);
    ASSERT_EQ(m.has_value(), c.expected.has_value()) << c.after;
    if (!m) continue;
    EXPECT_EQ(numbers(*m), *c.expected) << c.after;
    EXPECT_EQ(!m->document.empty(), c.document) << c.after;
    EXPECT_EQ(!m->directory.empty(), c.document) << c.after;
    for (const auto& s : m->seals) EXPECT_EQ(s.number % 2, 0u);
    // Counts the even numbers in the run. For 5 to 10 that is (6 + 0) / 2 = 3 seals, for 8 to 10
    // it is (3 + 1) / 2 = 2, and for 10 alone (1 + 1) / 2 = 1.
    EXPECT_EQ(m->seals.size(), (m->headers.size() + (m->headers.front().header.number % 2 == 0)) / 2);
  }
  // Asking for the newest ignores the 0, which would be a gap with Since::after, and includes the
  // document, unlike the case after 10.
  auto newest = rules_message_since(r, Since::newest_only, 0, std::nullopt);
  EXPECT_EQ(numbers(*newest), std::vector<std::uint64_t>{10});
  EXPECT_FALSE(newest->document.empty());
}

TEST(RulesMessages, TheBudgetCountsHeadersAndSealsButAlwaysAdmitsOne) {
  const CheckedRules big = held(1, 3, 3000);
  // One header of over 3,000 bytes breaks the budget of 100 but still goes, so a receiver can
  // advance. The message ends before version 3 and so carries no document.
  auto one = rules_message_since(big, Since::after, 0, 100);
  EXPECT_EQ(numbers(*one), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(one->document.empty());

  const CheckedRules r = held(1, 4);
  const auto all = rules_message_within(r);
  EXPECT_EQ(numbers(all), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(all.document.empty());

  // The versions after 1, with the document but without the directory.
  auto whole = whole_rules_message(r, 1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(numbers(*whole), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_FALSE(whole->document.empty());
  EXPECT_TRUE(whole->directory.empty());

  // 2,000 versions of 3 kB each are more than 4 MiB: the newest that fit.
  const CheckedRules many = held(1, 2000, 3000);
  // 2,000 times 3,000 bytes is 6,000,000, against 4,194,304 in 4 MiB. This message drops the
  // oldest versions to fit, while whole_rules_message below must not drop any and gives none.
  const auto within = rules_message_within(many);
  EXPECT_LT(within.headers.size(), 2000u);
  EXPECT_EQ(within.headers.back().header.number, 2000u);
  EXPECT_FALSE(whole_rules_message(many, 0));
}

TEST(RulesQuestions, FragileRulesHangOnOneHost) {
  CheckedRules r = held(1, 1);
  const Bytes32 a = key_of(1).public_key(), b = key_of(2).public_key();
  r.headers[0].header.signers = {a, b};
  auto device = [](const Bytes32& id, std::string host) {
    proto::Device d;
    d.id = id;
    d.info.hostname = std::move(host);
    return d;
  };
  // The names "office" and "office-cli" count as the same host, so both signers would be lost
  // together. A signer missing from the list of devices is not taken to be on that host.
  EXPECT_TRUE(rules_are_fragile(r, std::vector{device(a, "office"), device(b, "office-cli")}));
  EXPECT_FALSE(rules_are_fragile(r, std::vector{device(a, "office"), device(b, "home")}));
  EXPECT_FALSE(rules_are_fragile(r, std::vector{device(a, "office")}));  // b is named by its check code
  r.headers[0].header.recovery = Bytes32{};
  EXPECT_FALSE(rules_are_fragile(r, std::vector{device(a, "office"), device(b, "office")}));
  // The recovery key goes first, because its presence alone makes the rules not fragile and would
  // hide the effect of having no signers.
  r.headers[0].header.recovery.reset();
  r.headers[0].header.signers.clear();
  EXPECT_TRUE(rules_are_fragile(r, {}));
  // Ten bytes are 80 bits, written as 16 characters of 5 bits each: the value 0 is A and 31 is 9.
  EXPECT_EQ(check_code(std::vector<std::uint8_t>(10, 0)), "AAAA-AAAA-AAAA-AAAA");
  EXPECT_EQ(check_code(std::vector<std::uint8_t>(10, 0xff)), "9999-9999-9999-9999");
}

TEST(RulesQuestions, APersonsRoleCountsOnlyForADeviceThatWaitsAgain) {
  testing::Network net;
  proto::Waiting w;
  w.email = " ALICE@example.com";
  EXPECT_EQ(waiting_person_role(net.rules, w), Role::Member);
  // The address matches Alice, an admin, despite the blank and the capitals, but it raises the
  // role only once the device is marked as waiting again.
  w.again = true;
  EXPECT_EQ(waiting_person_role(net.rules, w), Role::Admin);
  w.email = "nobody@example.com";
  EXPECT_EQ(waiting_person_role(net.rules, w), Role::Member);

  // The held directory again runs no check, even when it would not pass one.
  CheckedRules r = net.rules;
  r.directory_bytes = {9, 9, 9};
  EXPECT_TRUE(keep_directory(r, std::vector<std::uint8_t>{9, 9, 9}));
  // Different bytes do go through the check and fail it, and the held ones must stay as they were.
  EXPECT_FALSE(keep_directory(r, std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(r.directory_bytes, (ByteString{9, 9, 9}));
}

}  // namespace
}  // namespace quorvel::mesh::rules
