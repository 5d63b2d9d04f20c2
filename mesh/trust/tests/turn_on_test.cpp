// Turning signed rules on from an admin's app against a real control server
// that serves every protocol the plain state is read on: the first version
// with a recovery code, the same call again, another admin's device, devices
// that may not, attempts refused for changes, and an answer lost on the way.

#include <gtest/gtest.h>

#include "mesh/trust/recovery_codes.hpp"
#include "mesh/trust/tests/trust_network.hpp"
#include "mesh/trust/turn_on.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;

// The office of the rules client's tests, joined, with its signed-rules
// service behind FatefulTrust, and Bob, a second admin, with an app.
struct PlainNetwork {
  explicit PlainNetwork(boost::asio::any_io_executor ex) : n(ex) {}
  Task<void> join() {
    co_await n.join();
    bob = co_await n.s.join_app("bob@example.com", "bob-laptop");
  }
  std::uint64_t newest_stored() { return n.s.newest_stored(); }
  Task<void> stop() { return n.s.stop(); }

  TrustNetwork n;
  TestDevice bob;
};

// The index of Propose among the trust requests.
constexpr std::size_t proposals = 2;

// Every argument of a co_await is named: g++ 12 destroys temporaries of a
// co_await expression twice.
const std::optional<std::string> no_code;

TEST(TurnOnSignedRules, TheFirstVersionWithItsRecoveryKeyAndTheSameCallAgain) {
  run([](auto ex) -> Task<void> {
    PlainNetwork w(ex);
    co_await w.join();
    auto& n = w.n;
    const std::optional<std::string> code = code_of('K');
    auto turned = co_await turn_on_signed_rules(n.alice.client, n.net, code);
    EXPECT_TRUE(turned) << turned.error().text();
    CO_ASSERT_TRUE(turned);
    const auto& rules = **turned;
    EXPECT_EQ(rules.newest().header.number, 1u);
    EXPECT_EQ(rules.newest().by, n.alice.id());
    EXPECT_EQ(rules.newest().header.recovery, must(recovery_keys(*code)).public_key);
    EXPECT_EQ(w.newest_stored(), 1u);
    // Every device of the plain state is in it, each with its private address.
    EXPECT_EQ(rules.document.devices.size(), n.s.stored_devices().size());
    EXPECT_EQ(rules.document.devices.size(), 4u);
    for (const auto& m : rules.document.devices) EXPECT_TRUE(m.host.has_value()) << m.name;
    EXPECT_EQ(rules.document.people.size(), 3u);

    // The same device, the same code: the rules it made, nothing proposed.
    const int proposed = w.n.fateful->asked[proposals].load();
    auto again = co_await turn_on_signed_rules(n.alice.client, n.net, code);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ((*again)->newest().header.number, 1u);
    EXPECT_EQ(w.n.fateful->asked[proposals].load(), proposed);
    // Another admin's device, or another code: signed already.
    auto other = co_await turn_on_signed_rules(w.bob.client, n.net, no_code);
    CO_ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "the rules of this network are signed already");
    co_await w.stop();
  });
}

TEST(TurnOnSignedRules, OnlyAnAdminsAppAndOnlyAWellFormedCode) {
  run([](auto ex) -> Task<void> {
    PlainNetwork w(ex);
    co_await w.join();
    auto& n = w.n;
    for (TestDevice* d : {&n.carol, &n.nas}) {
      auto refused = co_await turn_on_signed_rules(d->client, n.net, no_code);
      CO_ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "only admin devices can do this");
    }
    const std::optional<std::string> bad = "0O1I";
    auto malformed = co_await turn_on_signed_rules(n.alice.client, n.net, bad);
    CO_ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(), "a recovery code has 32 letters and digits, without 0, 1, I and O");
    EXPECT_EQ(w.n.fateful->asked[proposals].load(), 0);
    EXPECT_EQ(w.newest_stored(), 0u);
    co_await w.stop();
  });
}

TEST(TurnOnSignedRules, FiveAttemptsRefusedForChangesAndALostAnswer) {
  run([](auto ex) -> Task<void> {
    PlainNetwork w(ex);
    co_await w.join();
    auto& n = w.n;
    w.n.fateful->behind_proposals = 5;
    auto busy = co_await turn_on_signed_rules(n.alice.client, n.net, no_code);
    CO_ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "the network keeps changing; try again in a moment");
    EXPECT_EQ(w.n.fateful->asked[proposals].load(), 5);
    EXPECT_EQ(w.newest_stored(), 0u);

    // The answer to the proposal is lost; the version got in all the same.
    w.n.fateful->behind_proposals = 0;
    w.n.fateful->proposal_fate = Fate::lose_answer;
    auto lost = co_await turn_on_signed_rules(n.alice.client, n.net, no_code);
    EXPECT_TRUE(lost) << lost.error().text();
    CO_ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)->newest().header.number, 1u);
    EXPECT_EQ(w.newest_stored(), 1u);
    co_await w.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
