// Turning the rules on: the first version that an admin's app holds reaches
// the control plane; a join ticket made afterwards carries the rules part
// that lets a new machine check the rules it fetches and show its claim.

#include "mesh/trust/publish_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/control/join_keys.hpp"
#include "mesh/rules/claims.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/rules/signatures.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/trust/tests/trust_network.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;

// Alice's app makes the first version (with a recovery key when given) and
// keeps it, as turning the rules on does before it publishes them.
void hold_first_version(TrustNetwork& n, std::optional<proto::Bytes32> recovery) {
  auto draft =
      must(rules::first_signed_rules(n.s.overview(n.alice.id()), n.alice.id(), rules::unix_now_ms()));
  draft.header_recovery = recovery;
  auto version = must(rules::make_next_version(std::move(draft), nullptr, n.alice.endpoint->secret_key()));
  ASSERT_TRUE(version.has_value());
  const rules::RulesVersions held{version->headers, version->document, version->directory, version->seals};
  must(rules::keeper_accept_versions(*n.keeper(n.alice), rules::as_trust_state(held)));
}

TEST(PublishRules, TheFirstVersionReachesTheControlPlaneAndIsRecognised) {
  const proto::Bytes32 recovery = crypto::SecretKey::generate().public_key();
  for (const std::optional<proto::Bytes32>& expected : {std::optional<proto::Bytes32>{}, std::optional(recovery)}) {
    run([&expected](auto ex) -> Task<void> {
      TrustNetwork n(ex);
      co_await n.join();
      hold_first_version(n, expected);
      auto published = co_await publish_rules(n.alice.client, n.net, expected);
      CO_ASSERT_TRUE(published != nullptr);
      EXPECT_EQ(published->newest_number(), 1u);
      EXPECT_EQ(n.s.newest_stored(), 1u);
      // The rules are there now; another device's catch-up takes them.
      auto synced = co_await sync_signed_rules(n.nas.client, *n.keeper(n.nas));
      CO_ASSERT_TRUE(synced);
      EXPECT_EQ((*synced)->newest().header.recovery, expected);
      co_await n.s.stop();
    });
  }
}

TEST(PublishRules, ANewMachineChecksTheRulesAgainstItsTicketAndShowsItsClaim) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    hold_first_version(n, std::nullopt);
    CO_ASSERT_TRUE(co_await publish_rules(n.alice.client, n.net, std::nullopt) != nullptr);
    proto::control_request::CreateJoinKey options{proto::DeviceKind::Agent, proto::Role::Member, true, 3600, {}};
    auto made = co_await create_join_key(n.alice.client, n.net, options);
    CO_ASSERT_TRUE(made && made->ticket.trust.has_value());
    const proto::TicketTrust trust = *made->ticket.trust;

    struct Case {
      std::string host;
      bool tampered;
      std::string text;
    };
    const std::vector<Case> cases = {
        {"backup", false, "ok"},
        {"printer", true, "these are not the rules that this device's ticket is for"},
    };
    for (const Case& c : cases) {
      TestDevice machine = n.s.enrol_machine(c.host);
      proto::TicketTrust given = trust;
      if (c.tampered) given.head[0] ^= 1;
      const rules::OwnClaim claim{proto::Place::Machine, rules::sign_claim(given.network, given.secret, given.pass,
                                                                           machine.id(), proto::Place::Machine)};
      must(rules::keeper_join(*n.keeper(machine), "office", given, claim));
      auto synced = co_await sync_signed_rules(machine.client, *n.keeper(machine));
      EXPECT_EQ(text_of(synced), c.text) << c.host;
      if (!synced) continue;
      EXPECT_EQ((*synced)->newest_number(), trust.number);
      const auto members = rules::admitted_devices(**synced, rules::unix_now_ms());
      EXPECT_TRUE(std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.id == machine.id(); }))
          << "the claim of " << c.host << " was not taken";
    }
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
