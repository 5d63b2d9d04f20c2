/*
 * Exercises what a keeper exchanges with the control plane: sending it versions of the rules that
 * it lacks, and turning its list of waiting devices into rows to show. Both tests prepare a keeper
 * that has accepted versions 1 and 2, then call the function with a scripted answer or overview in
 * place of a real control plane. Keepers are shared by device and network for the life of the
 * process, so each one needs a device key of its own to start empty.
 */
#include "mesh/rules/keeper_sync.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"
#include "mesh/rules/waiting_rows.hpp"

namespace quorvel::mesh::rules {

// Lets gtest print a row readably when a comparison fails. It stands outside the unnamed namespace
// because gtest finds it by argument-dependent lookup, which searches the namespace of WaitingRow
// itself.
void PrintTo(const WaitingRow& row, std::ostream* os) { *os << row.waiting.name << (row.admin ? " (admin)" : ""); }

namespace {

using testing::key_of;
using testing::Network;
using testing::t0;

// A keeper of its own (the registry lives as long as the process) holding
// versions 1 and 2 of the network, and the waiting devices given.
std::shared_ptr<Keeper> keeper_with_two_versions(Network& net, const Bytes32& device,
                                                 std::vector<proto::Waiting> waiting = {}) {
  // Version 2 is built on the fixture's version 1 and appended to the same trust state, so the
  // keeper accepts both in one chain. It makes Bob a member, which the waiting rows rely on below.
  auto v2 =
      net.next([](Draft& d) { ASSERT_TRUE(add_person_draft(d, "bob@example.com", "Bob", Role::Member)); }, t0 + 1000);
  proto::TrustState s = testing::as_trust_state(NextVersion{net.rules.headers, net.rules.document_bytes,
                                                            net.rules.directory_bytes, net.rules.seals});
  testing::append(s, v2);
  s.waiting = std::move(waiting);
  auto k = shared_keeper(device, net.rules.document.id, std::nullopt);
  auto accepted = keeper_accept_versions(*k, s);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(accepted) << accepted.error().text();
  return k;
}

std::optional<std::string> status_of(Keeper& k) {
  std::lock_guard lock(k.state_mutex);
  return k.state.sync_error;
}

TEST(KeeperSync, TheControlPlaneGetsTheVersionsItLacks) {
  using proto::TrustAnswer;
  namespace ta = proto::trust_answer;
  const std::string behind = "the control plane only has version 1 of the rules, and this device knows version 2";
  struct Case {
    std::string name;
    std::optional<TrustAnswer> answer;  // none: the request fails
    std::optional<std::string> status;
  };
  // The status is cleared when the control plane took the versions or says it has version 2, as
  // this device does. In the other cases it reads the same, even when the request itself failed;
  // the push still returns success, and the status is where the trouble shows.
  const std::vector<Case> cases = {
      {"done", TrustAnswer{ta::Done{}}, std::nullopt},
      {"caught up", TrustAnswer{ta::Behind{2}}, std::nullopt},
      {"still behind", TrustAnswer{ta::Behind{1}}, behind},
      {"unsigned", TrustAnswer{ta::Unsigned{}}, behind},
      {"no answer", std::nullopt, behind},
  };
  Runtime rt(RuntimeOptions{1, 1});
  // Incremented before use, so the five cases get the keys 0x61 to 0x65 and five separate keepers.
  std::uint8_t device = 0x60;
  for (const Case& c : cases) {
    Network net;
    auto k = keeper_with_two_versions(net, key_of(++device).public_key());
    // An old status is set first, so that an empty one afterwards shows that the push cleared it.
    keeper_set_status(*k, "stale");
    std::vector<proto::TrustRequest> asked;
    AskTrust ask = [&](proto::TrustRequest r) -> Task<Result<TrustAnswer>> {
      asked.push_back(std::move(r));
      if (!c.answer) co_return fail("connection refused");
      co_return *c.answer;
    };
    // The 1 is the newest version that the control plane has. The request must therefore carry
    // version 2 alone, with its document.
    auto pushed = rt.block_on(push_missing_versions(k, 1, ask));
    ASSERT_TRUE(pushed) << c.name << ": " << pushed.error().text();
    EXPECT_EQ(status_of(*k), c.status) << c.name;
    ASSERT_EQ(asked.size(), 1u) << c.name;
    // Checks that the request is the Propose alternative, because std::get below would throw on
    // another one.
    ASSERT_EQ(asked[0].index(), 2u);
    const auto& sent = std::get<proto::trust_request::Propose>(asked[0]).versions;
    ASSERT_EQ(sent.headers.size(), 1u);
    EXPECT_EQ(sent.headers[0].header.number, 2u);
    EXPECT_EQ(sent.document, k->state.rules->document_bytes);
  }

  // This keeper holds no rules and has nothing to send. The refusal must come before any request,
  // or the text would be "not asked".
  auto empty = shared_keeper(key_of(0x70).public_key(), key_of(0x71).public_key(), std::nullopt);
  AskTrust never = [](proto::TrustRequest) -> Task<Result<TrustAnswer>> { co_return fail("not asked"); };
  auto refused = rt.block_on(push_missing_versions(empty, 1, never));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the control plane only has older rules than this device's ticket");
}

TEST(KeeperSync, WaitingRowsComeFromTheSignedRulesOnAnAdminsDevice) {
  Network net;
  auto waiting = [](std::uint8_t n, std::optional<std::string> email) {
    proto::Waiting w;
    w.id = key_of(n).public_key();
    w.name = "w" + std::to_string(n);
    w.place = Place::App;
    // Approved before: only then does the person's role count.
    w.again = email.has_value();
    w.email = std::move(email);
    return w;
  };
  const Bytes32 admin = net.admin.public_key();
  // On the admin's device the signed rules decide. Alice is found despite the capital letter and
  // shows as an admin, Bob as a member, and the entry without an address is left out; on the other
  // device below all three show.
  const std::vector<proto::Waiting> list{waiting(21, "Alice@example.com"), waiting(1, std::nullopt),
                                         waiting(22, "bob@example.com")};
  keeper_with_two_versions(net, admin, list);
  const Bytes32 network = net.rules.document.id;
  const std::vector<WaitingRow> expected{{list[0], true}, {list[2], false}};
  EXPECT_EQ(waiting_rows(network, admin, nullptr), expected);

  // Another device of the network is no signer: nobody shows as an admin.
  Network same;
  const Bytes32 other = key_of(23).public_key();
  keeper_with_two_versions(same, other, list);
  const std::vector<WaitingRow> plain{{list[0], false}, {list[1], false}, {list[2], false}};
  EXPECT_EQ(waiting_rows(same.rules.document.id, other, nullptr), plain);

  // Unsigned rules: the control plane's overview tells.
  proto::Overview overview;
  // With no rules held for the network, or no network given, the role in the overview decides, and
  // without an overview the list is empty.
  overview.waiting.emplace_back(list[1], Role::Admin);
  const std::vector<WaitingRow> from_overview{{list[1], true}};
  EXPECT_EQ(waiting_rows(key_of(24).public_key(), admin, &overview), from_overview);
  EXPECT_EQ(waiting_rows(std::nullopt, admin, &overview), from_overview);
  EXPECT_TRUE(waiting_rows(std::nullopt, admin, nullptr).empty());
}

}  // namespace
}  // namespace quorvel::mesh::rules
