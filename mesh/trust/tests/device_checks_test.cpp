// Background checks of other devices: when one starts, what a failure
// logs and keeps in the keeper, that it waits for the rules' next version,
// and one question on an open connection to the real signed-rules service.

#include "mesh/trust/device_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "base/task_group.hpp"
#include "base/tests/log_capture.hpp"
#include "base/watch.hpp"
#include "control/world/next_rules.hpp"
#include "proto/diag.hpp"
#include "mesh/trust/tests/trust_network.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;

boost::asio::io_context& io_of(boost::asio::any_io_executor ex) {
  return static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
}

Task<void> forever() {
  Notifier silent;
  co_await silent.wait(silent.epoch());
}

// Gives the keeper of `d` the network's first version.
Task<void> take_first_version(TestDevice& d, rules::Keeper& keeper) {
  const PageQuestion versions = [](std::optional<std::uint64_t> after) -> proto::TrustRequest {
    return proto::trust_request::Versions{after};
  };
  auto fetched = co_await fetch_rules_pages(d.client, keeper, std::nullopt, versions);
  if (!fetched) throw std::runtime_error(fetched.error().text());
  must(rules::keeper_accept_versions(keeper, fetched->state));
}

// What the other device does when it is checked: compares, fails with a
// text, or never answers.
struct Attempt {
  enum Kind { same, differs, silent } kind = same;
  std::string text;
};

struct CheckCase {
  std::uint8_t key_byte;
  // The check under the first version of the rules, then under the second.
  Attempt first, second;
  // The reason the keeper holds after each; none: no failure recorded.
  std::optional<std::string> reason_after_first, reason_after_second;
};

const std::vector<CheckCase>& check_cases() {
  static const std::vector<CheckCase> cases = {
      {0x51, {}, {}, std::nullopt, std::nullopt},
      {0x52, {Attempt::differs, "the rules differ"}, {}, "the rules differ", "the rules differ"},
      {0x53, {Attempt::silent}, {}, "no answer", "no answer"},
      {0x54, {Attempt::differs, "version 1 is not the one"}, {Attempt::differs, "no post-quantum proof"},
       "version 1 is not the one", "no post-quantum proof"},
  };
  return cases;
}

proto::Bytes32 case_key(const CheckCase& c) {
  proto::Bytes32 key{};
  key.fill(c.key_byte);
  return key;
}

// Until `pred` holds; a guard of 60 s against a hung test fails it.
Task<void> until(const std::function<bool()>& pred) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > guard) throw std::runtime_error("the checks did not end");
    co_await real_clock().sleep(std::chrono::milliseconds(5));
  }
}

// Lets the checks of round `round` run to their end: the silent ones once
// the test clock passed the limit.
Task<void> finish_round(TaskGroup& group, TestClock& clock, Watch<int>& go, int round, std::size_t silent) {
  go.set(round);
  co_await until([&] { return group.size() <= silent && clock.sleepers() >= silent; });
  if (silent > 0) {
    // Short of the limit a silent device is still being waited for.
    clock.advance(device_check_limit - std::chrono::milliseconds(1));
    co_await real_clock().sleep(std::chrono::milliseconds(20));
    if (group.size() != silent) throw std::runtime_error("a silent check ended before its limit");
    clock.advance(std::chrono::milliseconds(1));
  }
  co_await until([&] { return group.size() == 0; });
}

TEST(DeviceChecks, AFailedCheckKeepsItsReasonAndIsNotRepeatedBeforeTheRulesMoveOn) {
  quorvel::testing::LogCapture log{std::string(trust_client_log_target)};
  ASSERT_TRUE(log.ok());
  run([&log](auto ex) -> Task<void> {
    World s(ex);
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
    TestDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    TestDevice nas = co_await s.join_machine("nas");
    const proto::Bytes32 net = network_id(s.network);
    TaskGroup group(io_of(ex));
    TestClock clock;
    const auto& cases = check_cases();
    // The checks run on strands of their own, on both threads of the run.
    std::mutex started_mutex;
    std::map<proto::Bytes32, int> started;
    // Each check waits until the test lets its round run.
    Watch<int> go{0};
    const RulesCheck check = [&](const RulesClient&, proto::Bytes32 device) -> Task<Result<void>> {
      const int round = [&] {
        std::lock_guard lock(started_mutex);
        return ++started[device];
      }();
      const auto it = std::find_if(cases.begin(), cases.end(), [&](const CheckCase& c) { return case_key(c) == device; });
      const Attempt attempt = round == 1 ? it->first : it->second;
      auto reader = go.reader();
      (void)co_await reader.wait_for([round](int v) { return v >= round; });
      if (attempt.kind == Attempt::silent) co_await forever();
      if (attempt.kind == Attempt::differs) co_return fail(attempt.text);
      co_return Result<void>{};
    };
    // No rules yet: nothing is due.
    EXPECT_FALSE(schedule_device_check(group, nas.client, net, case_key(cases[1]), check, clock));

    must(co_await mesh::ask_trust(alice.client, propose_request(s.first_version(alice))));
    auto keeper = rules::shared_keeper(nas.id(), net, std::nullopt);
    co_await take_first_version(nas, *keeper);
    EXPECT_FALSE(schedule_device_check(group, nas.client, net, nas.id(), check, clock)) << "never this device";

    std::size_t silent = 0;
    for (const auto& c : cases) {
      EXPECT_TRUE(schedule_device_check(group, nas.client, net, case_key(c), check, clock)) << int(c.key_byte);
      EXPECT_FALSE(schedule_device_check(group, nas.client, net, case_key(c), check, clock)) << int(c.key_byte);
      if (c.first.kind == Attempt::silent) ++silent;
    }
    co_await finish_round(group, clock, go, 1, silent);
    for (const auto& c : cases) {
      const std::string line = crypto::to_hex(case_key(c)) + " did not compare rules: ";
      EXPECT_EQ(rules::keeper_check_failure(*keeper, case_key(c)), c.reason_after_first) << int(c.key_byte);
      EXPECT_EQ(log.count(line), c.reason_after_first ? 1u : 0u) << int(c.key_byte);
      if (c.reason_after_first) EXPECT_EQ(log.count(line + *c.reason_after_first), 1u) << int(c.key_byte);
      // Checked for this version, whatever came of it.
      EXPECT_FALSE(schedule_device_check(group, nas.client, net, case_key(c), check, clock)) << int(c.key_byte);
    }

    // A new version of the rules: every device is due again.
    must(co_await quorvel::testing::propose_next_rules(s, alice, [](rules::Document& d) { d.access.clear(); }));
    must(co_await mesh::sync_signed_rules(nas.client, *keeper));
    silent = 0;
    for (const auto& c : cases) {
      EXPECT_TRUE(schedule_device_check(group, nas.client, net, case_key(c), check, clock)) << int(c.key_byte);
      EXPECT_FALSE(schedule_device_check(group, nas.client, net, case_key(c), check, clock)) << int(c.key_byte);
      if (c.second.kind == Attempt::silent) ++silent;
    }
    co_await finish_round(group, clock, go, 2, silent);
    for (const auto& c : cases) {
      EXPECT_EQ(started[case_key(c)], 2) << int(c.key_byte);
      EXPECT_EQ(rules::keeper_check_failure(*keeper, case_key(c)), c.reason_after_second) << int(c.key_byte);
      // A failure of this round logs its own reason.
      if (c.second.kind != Attempt::same)
        EXPECT_EQ(log.count(crypto::to_hex(case_key(c)) + " did not compare rules: " + *c.reason_after_second),
                  c.reason_after_first == c.reason_after_second ? 2u : 1u)
            << int(c.key_byte);
    }
    co_await s.stop();
  });
}

TEST(DeviceChecks, AskOnConnectionPutsOneQuestionOnAnOpenConnection) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
    TestDevice nas = co_await s.join_machine("nas");
    auto conn = co_await connect_control_plane(nas.client, std::string(trust_protocol_name));
    CO_ASSERT_TRUE(conn);
    const proto::TrustRequest request = proto::trust_request::Versions{std::nullopt};
    auto answer = co_await ask_on_connection(**conn, request);
    CO_ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<proto::trust_answer::Unsigned>(*answer)) << proto::diag_text(*answer);
    (*conn)->close(0, "done");
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
