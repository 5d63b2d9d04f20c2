// Recovery codes against the signed-rules service on loopback: setting a
// code, proving it, a new device of an admin that signs a version with it
// which the other devices accept, and the texts of the refusals.

#include "mesh/trust/recovery_codes.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/signatures.hpp"
#include "mesh/trust/tests/trust_network.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;

proto::Bytes32 public_of(const std::string& code) { return must(recovery_keys(code)).public_key; }

TEST(RecoveryCodes, ACodeSignsAVersionThatMakesANewDeviceTheAdminsAndOthersAccept) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    const std::string first = code_of('A'), second = code_of('B');
    auto set = co_await set_recovery_code(n.alice.client, n.net, first);
    CO_ASSERT_TRUE(set);
    EXPECT_EQ(n.s.newest_stored(), 2u);
    EXPECT_EQ(n.kept(n.alice)->newest().header.recovery, public_of(first));
    // The code the rules record already: nothing is proposed.
    CO_ASSERT_TRUE(co_await set_recovery_code(n.alice.client, n.net, first));
    EXPECT_EQ(n.s.newest_stored(), 2u);

    // Every admin device is lost; Alice signs in on a new one.
    TestDevice fresh = n.s.enrol_app("alice@example.com", "alice-new");
    EXPECT_EQ(text_of(co_await check_recovery_code(fresh.client, n.net, second)),
              "this is not the recovery code of this network");
    EXPECT_EQ(text_of(co_await check_recovery_code(fresh.client, n.net, first)), "ok");
    auto recovered = co_await recover_with_code(fresh.client, n.net, first, second);
    if (!recovered) ADD_FAILURE() << recovered.error().text();
    CO_ASSERT_TRUE(recovered);
    EXPECT_EQ(n.s.newest_stored(), 3u);
    auto own = n.kept(fresh);
    CO_ASSERT_TRUE(own && own->newest_number() == 3);
    EXPECT_EQ(own->newest().by, public_of(first));
    EXPECT_EQ(own->newest().header.signers, std::vector<proto::Bytes32>{fresh.id()});
    EXPECT_EQ(own->newest().header.recovery, public_of(second));

    // The other devices check the version signed by the code and take it.
    // Alice's lost device is not among them: the version removed it, so
    // the control plane no longer knows it.
    auto synced = co_await sync_signed_rules(n.nas.client, *n.keeper(n.nas));
    if (!synced) ADD_FAILURE() << synced.error().text();
    CO_ASSERT_TRUE(synced);
    EXPECT_EQ((*synced)->newest_number(), 3u);
    EXPECT_EQ((*synced)->newest().header.signers, std::vector<proto::Bytes32>{fresh.id()});
    EXPECT_EQ(text_of(co_await sync_signed_rules(n.alice.client, *n.keeper(n.alice))),
              "this device is not enrolled; join with a key first");

    // A second run after a lost result finds it done; the old code is spent.
    CO_ASSERT_TRUE(co_await recover_with_code(fresh.client, n.net, first, second));
    EXPECT_EQ(n.s.newest_stored(), 3u);
    EXPECT_EQ(text_of(co_await check_recovery_code(fresh.client, n.net, first)),
              "this is not the recovery code of this network");
    // The new admin device clears the code: no key, no post-quantum key id.
    CO_ASSERT_TRUE(co_await set_recovery_code(fresh.client, n.net, std::nullopt));
    own = n.kept(fresh);
    EXPECT_EQ(own->newest_number(), 4u);
    EXPECT_FALSE(own->newest().header.recovery.has_value());
    EXPECT_TRUE(!own->document.pq || !own->document.pq->recovery);
    co_await n.s.stop();
  });
}

TEST(RecoveryCodes, RefusalsByText) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    const std::string code = code_of('C');
    const std::string malformed = "a recovery code has 32 letters and digits, without 0, 1, I and O";
    const std::string not_signed(rules_not_signed_text);
    // Before the rules are signed.
    EXPECT_EQ(text_of(co_await check_recovery_code(n.alice.client, n.net, "ABC")), malformed);
    EXPECT_EQ(text_of(co_await set_recovery_code(n.alice.client, n.net, code_of('I'))), malformed);
    EXPECT_EQ(text_of(co_await check_recovery_code(n.alice.client, n.net, code)), not_signed);
    EXPECT_EQ(text_of(co_await set_recovery_code(n.alice.client, n.net, code)), not_signed);
    EXPECT_EQ(text_of(co_await upgrade_recovery_code(n.alice.client, n.net, code)), not_signed);
    EXPECT_EQ(text_of(co_await recover_with_code(n.alice.client, n.net, code, code_of('D'))), not_signed);

    co_await n.turn_on();
    EXPECT_EQ(text_of(co_await check_recovery_code(n.alice.client, n.net, code)), "this network has no recovery code");
    EXPECT_EQ(text_of(co_await set_recovery_code(n.nas.client, n.net, code)), "only admin devices can do this");
    EXPECT_EQ(text_of(co_await set_recovery_code(n.carol.client, n.net, code)), "only admin devices can do this");
    CO_ASSERT_TRUE(co_await set_recovery_code(n.alice.client, n.net, code));
    EXPECT_EQ(text_of(co_await upgrade_recovery_code(n.alice.client, n.net, code_of('D'))),
              "this is not the recovery code of this network");
    // A code whose key id the rules record already changes nothing.
    const std::uint64_t before = n.s.newest_stored();
    EXPECT_EQ(text_of(co_await upgrade_recovery_code(n.alice.client, n.net, code)), "ok");
    EXPECT_EQ(n.s.newest_stored(), before);
    // Only somebody who is an admin of the network may prove the code.
    EXPECT_EQ(text_of(co_await check_recovery_code(n.carol.client, n.net, code)),
              "sign in on this device as somebody who is an admin of the network first");
    co_await n.s.stop();
  });
}

TEST(RecoveryCodes, AChangeWhoseAnswerWasLostCountsWhenTheNewestVersionCarriesIt) {
  struct Case {
    Fate fate;
    bool stored;
    std::string text_starts;  // empty: success
  };
  const std::string lost = "reading the control plane's answer";
  const std::string uncertain = std::string(code_uncertain_text) + ": " + lost;
  const std::vector<Case> cases = {
      {Fate::lose_answer, true, ""},
      {Fate::drop, false, lost},
      {Fate::lose_answer_then_drop_all, true, uncertain},
  };
  for (const Case& c : cases) {
    run([&c](auto ex) -> Task<void> {
      TrustNetwork n(ex);
      co_await n.join();
      co_await n.turn_on();
      n.fateful->proposal_fate = c.fate;
      auto set = co_await set_recovery_code(n.alice.client, n.net, code_of('E'));
      const std::string text = text_of(set);
      if (c.text_starts.empty())
        EXPECT_EQ(text, "ok");
      else
        EXPECT_EQ(text.rfind(c.text_starts, 0), 0u) << text;
      EXPECT_EQ(n.s.newest_stored(), c.stored ? 2u : 1u) << text;
      co_await n.s.stop();
    });
  }
}

}  // namespace
}  // namespace quorvel::mesh::trust
