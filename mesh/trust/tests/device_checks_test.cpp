// Background checks of other devices: when one starts, what a failure
// logs and that it is checked again, and one question on an open connection
// to the real signed-rules service.

#include "mesh/trust/device_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task_group.hpp"
#include "base/tests/log_capture.hpp"
#include "base/watch.hpp"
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

TEST(DeviceChecks, OneCheckPerDeviceAndVersionNeverOfItselfAndAFailedOneLoggedAndDueAgain) {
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
    std::atomic<int> started{0};
    proto::Bytes32 silent{}, refusing{};
    silent.fill(0x51);
    refusing.fill(0x52);
    // The refusing device answers once the test lets it.
    Watch<bool> answer{false};
    const RulesCheck check = [&](const RulesClient&, proto::Bytes32 device) -> Task<Result<void>> {
      ++started;
      if (device == silent) co_await forever();
      auto reader = answer.reader();
      (void)co_await reader.wait_for([](bool v) { return v; });
      co_return fail("the rules differ");
    };
    // No rules yet: nothing is due.
    EXPECT_FALSE(schedule_device_check(group, nas.client, net, refusing, check, clock));

    must(co_await mesh::ask_trust(alice.client, propose_request(s.first_version(alice))));
    auto keeper = rules::shared_keeper(nas.id(), net, std::nullopt);
    co_await take_first_version(nas, *keeper);

    EXPECT_FALSE(schedule_device_check(group, nas.client, net, nas.id(), check, clock));
    EXPECT_TRUE(schedule_device_check(group, nas.client, net, refusing, check, clock));
    EXPECT_FALSE(schedule_device_check(group, nas.client, net, refusing, check, clock));
    EXPECT_TRUE(schedule_device_check(group, nas.client, net, silent, check, clock));
    answer.set(true);
    while (group.size() > 1 || clock.sleepers() == 0) co_await real_clock().sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(started.load(), 2);
    const std::string refused = crypto::to_hex(refusing) + " did not compare rules: ";
    const std::string quiet = crypto::to_hex(silent) + " did not compare rules: ";
    EXPECT_EQ(log.count(refused + "the rules differ"), 1u);
    EXPECT_EQ(log.count(quiet), 0u) << "still checking";
    clock.advance(device_check_limit);
    while (group.size() > 0) co_await real_clock().sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(log.count(quiet + "no answer"), 1u);
    // A check that failed is forgotten: the next connection checks again,
    // before the rules change.
    EXPECT_TRUE(schedule_device_check(group, nas.client, net, refusing, check, clock));
    EXPECT_TRUE(schedule_device_check(group, nas.client, net, silent, check, clock));
    answer.set(true);
    while (started.load() < 4 || clock.sleepers() == 0) co_await real_clock().sleep(std::chrono::milliseconds(5));
    clock.advance(device_check_limit);
    co_await group.join();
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
