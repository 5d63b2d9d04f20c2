// The rules follower against the real signed-rules service on loopback, on
// a test clock for its waits and its 10-second file check.

#include "mesh/trust/rules_follow.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/tests/temp_dir.hpp"
#include "mesh/trust/recovery_codes.hpp"
#include "mesh/trust/tests/trust_network.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Until the keeper holds version `number`; the limit only guards a hung test.
Task<std::uint64_t> newest_reaches(rules::Keeper& keeper, std::uint64_t number) {
  // Taken before the first look at the keeper, so that a version accepted between that look and
  // the wait still counts as a change.
  auto reader = keeper.changes.reader();
  // The lambda is a coroutine that reaches its captures through the closure object, so it has to
  // be a named local that outlives the task; called as a temporary it would leave the task with
  // dangling references.
  auto waiting = [&]() -> Task<void> {
    for (;;) {
      auto kept = rules::keeper_rules(keeper);
      if (kept && kept->newest_number() >= number) co_return;
      if (auto changed = co_await reader.changed(); !changed) co_return;
      reader.get();
    }
  };
  Task<void> wait = waiting();
  (void)co_await with_timeout(seconds(60), std::move(wait));
  // The outcome of the timeout is dropped and the keeper is read again: after 60 s without the
  // version the caller gets the number held so far, or 0 for no rules, and its expectation fails
  // instead of hanging.
  auto kept = rules::keeper_rules(keeper);
  co_return kept ? kept->newest_number() : 0;
}

// The notifier lives in this coroutine's own frame, where nothing else can signal it, so the wait
// lasts until the task is abandoned.
Task<void> forever() {
  Notifier silent;
  co_await silent.wait(silent.epoch());
}

TEST(RulesFollow, WaitsBetweenCycles) {
  struct Case {
    bool failed;
    SyncEnd end;
    std::uint32_t attempts;
    bool lists;
    std::optional<Duration> wait;
  };
  // After a failure the wait doubles from 500 ms, so 3 attempts give 500 ms * 2^3 = 4 s. It holds
  // at 8 s up to 8 attempts and is 60 s from 9 on; UINT32_MAX shows that a huge count does not
  // overflow into a short wait. The failed flag outranks the end: forgotten gives zero, which
  // means go again at once, only when the cycle did not fail. No value at all differs from zero:
  // there is no next cycle to wait for.
  const Case cases[] = {
      {true, SyncEnd::forgotten, 0, true, milliseconds(500)},  {true, SyncEnd::forgotten, 1, true, seconds(1)},
      {true, SyncEnd::forgotten, 2, true, seconds(2)},         {true, SyncEnd::forgotten, 3, true, seconds(4)},
      {true, SyncEnd::forgotten, 4, true, seconds(8)},         {true, SyncEnd::forgotten, 8, true, seconds(8)},
      {true, SyncEnd::forgotten, 9, true, seconds(60)},
      {true, SyncEnd::forgotten, UINT32_MAX, true, seconds(60)},
      {false, SyncEnd::unsupported, 0, true, seconds(300)},    {false, SyncEnd::unenrolled, 0, true, seconds(60)},
      {false, SyncEnd::unenrolled, 3, false, std::nullopt},    {false, SyncEnd::forgotten, 7, true, Duration::zero()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(follow_wait(CycleOutcome{c.failed, c.end}, c.attempts, c.lists), c.wait)
        << c.failed << " " << static_cast<int>(c.end) << " " << c.attempts;
}

TEST(RulesFollow, TakesEachNewVersionTheWatchBrings) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
    TestDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    TestDevice nas = co_await s.join_machine("nas");
    const proto::Bytes32 net = network_id(s.network);
    // Never advanced in this test, so both versions have to arrive without one of the follower's
    // timed waits running out.
    TestClock clock;
    auto keeper = rules::shared_keeper(nas.id(), net, std::nullopt);
    auto body = [&]() -> Task<void> {
      const proto::TrustRequest first = propose_request(s.first_version(alice));
      must(co_await mesh::ask_trust(alice.client, first));
      EXPECT_EQ(co_await newest_reaches(*keeper, 1), 1u);
      auto second = co_await set_recovery_code(alice.client, net, code_of('A'));
      CO_ASSERT_TRUE(second);
      EXPECT_EQ(co_await newest_reaches(*keeper, 2), 2u);
      EXPECT_TRUE(keeper->in_step.load());
    };
    Task<void> testing = body();
    Task<void> following = follow_rules(nas.client, keeper, clock);
    // True means that the test body finished first; a follower that returned by itself would win
    // the race and fail this.
    EXPECT_TRUE(co_await detail::race_first(std::move(testing), std::move(following)));
    // The follower ran for the nas alone, and being in step is kept per keeper, so Alice's stays
    // false.
    EXPECT_FALSE(rules::shared_keeper(alice.id(), net, std::nullopt)->in_step.load());
    co_await s.stop();
  });
}

TEST(RulesFollow, AStateThatDoesNotVerifyIsRefusedAndLeavesTheKeeperAsItWas) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
    TestDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    TestDevice nas = co_await s.join_machine("nas");
    const proto::Bytes32 net = network_id(s.network);
    const proto::TrustRequest first = propose_request(s.first_version(alice));
    must(co_await mesh::ask_trust(alice.client, first));
    auto keeper = rules::shared_keeper(nas.id(), net, std::nullopt);
    const PageQuestion versions = [](std::optional<std::uint64_t> after) -> proto::TrustRequest {
      return proto::trust_request::Versions{after};
    };
    // Fetching hands back the state without putting it in the keeper, which lets the test alter a
    // copy and decide itself what is offered.
    auto fetched = co_await fetch_rules_pages(nas.client, *keeper, std::nullopt, versions);
    CO_ASSERT_TRUE(fetched && fetched->end == FetchedRules::End::complete);
    // The calls to front() below are undefined on an empty list or signature, so both are ruled
    // out first.
    CO_ASSERT_TRUE(!fetched->state.headers.empty() && !fetched->state.headers.front().sig.empty());
    auto opened = co_await RulesWatch::open(nas.client, std::nullopt);
    CO_ASSERT_TRUE(opened);

    proto::TrustState broken = fetched->state;
    // One flipped bit in the signature leaves the rest of the header as it was, so the signature
    // is the only thing that can cause the refusal.
    broken.headers.front().sig.front() ^= 1;
    EXPECT_FALSE(co_await accept_rules_state(nas.client, *keeper, broken, *opened));
    EXPECT_EQ(rules::keeper_rules(*keeper), nullptr);
    EXPECT_FALSE(keeper->in_step.load());

    // The same keeper and watch now take the unaltered state, which shows that the refusal left
    // nothing behind that blocks a good one.
    CO_ASSERT_TRUE(co_await accept_rules_state(nas.client, *keeper, fetched->state, *opened));
    EXPECT_EQ(rules::keeper_rules(*keeper)->newest_number(), 1u);
    EXPECT_TRUE(keeper->in_step.load());
    opened->close();
    co_await s.stop();
  });
}

TEST(RulesFollow, DeletingTheSavedRulesEndsTheCycleAtTheNextCheck) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
    TestDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    TestDevice nas = co_await s.join_machine("nas");
    const proto::Bytes32 net = network_id(s.network);
    const proto::TrustRequest first = propose_request(s.first_version(alice));
    must(co_await mesh::ask_trust(alice.client, first));
    quorvel::testing::TempDir dir;
    // Given a directory, unlike the keepers in the tests above, so that there is a saved file to
    // delete.
    auto keeper = rules::shared_keeper(nas.id(), net, dir.path());
    TestClock clock;
    // Starts above zero so that the 0 expected at the end proves a reset.
    std::uint32_t attempts = 5;
    std::optional<Result<SyncEnd>> ended;
    auto syncing = [&]() -> Task<void> { ended = co_await trust_sync_task(nas.client, keeper, attempts, clock); };
    // The order matters: the version must be held before its file is removed, and the clock may
    // move only once the cycle sleeps on it. An advance made earlier would be spent before the
    // sleep began, and the check would never come due. The polling uses the real clock because the
    // test clock stands still.
    auto poking = [&]() -> Task<void> {
      EXPECT_EQ(co_await newest_reaches(*keeper, 1), 1u);
      std::filesystem::remove(dir.path() / rules::signed_rules_file);
      while (clock.sleepers() == 0) co_await real_clock().sleep(milliseconds(5));
      clock.advance(follow_tick);
      // Returning here would let this task win the race before the cycle has noticed the missing
      // file.
      co_await forever();
    };
    Task<void> sync_task = syncing();
    Task<void> poke_task = poking();
    EXPECT_TRUE(co_await detail::race_first(std::move(sync_task), std::move(poke_task)));
    // Checks both layers, that the cycle ended and that it ended without an error, before the
    // double dereference.
    CO_ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(**ended, SyncEnd::forgotten);
    // The state it took counts as an answer handled well.
    EXPECT_EQ(attempts, 0u);
    // The rules held in memory are gone along with the file, so the next cycle starts from
    // nothing.
    EXPECT_FALSE(rules::keeper_has_rules(*keeper));
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
