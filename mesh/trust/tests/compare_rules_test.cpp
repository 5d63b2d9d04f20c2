// Comparing rules with another device of the network, against a device
// played by the test on an endpoint of its own key that answers
// quorvel/trust/1 from its keeper after the post-quantum proofs: newer
// versions taken, a device that is behind offered this device's, a device
// without signed rules, and the background check that records a failure.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/tests/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/trust/compare_rules.hpp"
#include "mesh/trust/device_checks.hpp"
#include "mesh/trust/tests/trust_network.hpp"
#include "p2p/proof.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;

// Answers one device's quorvel/trust/1 from `keeper`, the way a machine
// does: its proof first, then one question a stream.
Task<proto::TrustAnswer> answer_of(rules::Keeper& keeper, const proto::TrustRequest& request) {
  auto rules = rules::keeper_rules(keeper);
  if (auto* versions = std::get_if<proto::trust_request::Versions>(&request)) {
    if (!rules) co_return proto::trust_answer::Unsigned{};
    const std::uint64_t after = versions->after.value_or(0);
    if (after > rules->newest_number()) co_return proto::trust_answer::Behind{rules->newest_number()};
    proto::TrustState state;
    if (after < rules->newest_number()) {
      auto m = rules::rules_message_since(*rules, rules::Since::after, after, std::nullopt);
      if (m) {
        state = rules::as_trust_state(*m);
        state.more = !m->headers.empty() && m->headers.back().header.number < rules->newest_number();
      }
    }
    co_return proto::trust_answer::State{std::move(state)};
  }
  if (auto* offer = std::get_if<proto::trust_request::OfferVersions>(&request)) {
    const auto& v = offer->versions;
    auto taken =
        rules::keeper_apply_proposed_version(keeper, rules::NextVersion{v.headers, v.document, v.directory, v.seals});
    if (!taken) co_return proto::trust_answer::Refused{{proto::ControlErrorCode::Invalid, taken.error().text()}};
    co_return proto::trust_answer::Done{};
  }
  co_return proto::trust_answer::Refused{{proto::ControlErrorCode::Invalid, "not asked of a device"}};
}

struct PlayedDevice {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<rules::Keeper> keeper;
  std::shared_ptr<std::vector<std::string>> closes = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<proto::RulesVersions>> offers = std::make_shared<std::vector<proto::RulesVersions>>();
};

Task<void> serve_device(PlayedDevice played) {
  for (;;) {
    auto conn = co_await played.endpoint->accept();
    if (!conn) co_return;
    const auto recorded = rules::recorded_pq_key(played.endpoint->id(), (*conn)->remote_id());
    // Every argument of a co_await is named: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto proving = p2p::exchange_pq_proof(played.endpoint->secret_key(), *conn, recorded);
    if (auto proved = co_await std::move(proving); !proved) continue;
    for (;;) {
      auto stream = co_await (*conn)->accept_bi_stream();
      if (!stream) break;
      auto request = co_await proto::recv_frame<proto::TrustRequest>(*stream->recv);
      if (!request) break;
      if (const auto* offer = std::get_if<proto::trust_request::OfferVersions>(&*request))
        played.offers->push_back(offer->versions);
      const proto::TrustAnswer answer = co_await answer_of(*played.keeper, *request);
      const std::vector<std::uint8_t> body = proto::encode_body(answer);
      (void)co_await proto::write_frame(*stream->send, body);
      (void)co_await stream->send->finish();
    }
    const auto reason = co_await (*conn)->closed();
    played.closes->push_back(std::to_string(reason.code) + " " + reason.reason);
  }
}

// `device` answering on an endpoint of its own key, which `asking` is told of.
PlayedDevice play_device(TrustNetwork& n, const TestDevice& device, const TestDevice& asking) {
  PlayedDevice played;
  played.endpoint = must(p2p::Endpoint::bind(n.s.executor(), device.endpoint->secret_key(), {"quorvel/trust/1"},
                                             p2p::testing::loopback_options()));
  played.keeper = n.keeper(device);
  asking.endpoint->add_addresses(device.id(), {played.endpoint->local_addr()});
  boost::asio::co_spawn(n.s.executor(), serve_device(played), boost::asio::detached);
  return played;
}

Task<void> wait_for(const std::function<bool()>& done) {
  const auto until = real_clock().steady_now() + std::chrono::seconds(30);
  while (!done() && real_clock().steady_now() < until) co_await p2p::testing::sleep_ms(10);
}

TEST(CompareRules, NewerVersionsAreTakenAndADeviceBehindIsOfferedOnes) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    const auto alices = n.keeper(n.alice), carols = n.keeper(n.carol);
    const std::string nas = "nas";
    const std::vector<std::string> disks{"disks"}, backup{"backup"}, none;
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.carol.client, *carols));
    CO_ASSERT_TRUE(co_await set_machine_tags(n.alice.client, n.net, nas, disks, none));
    CO_ASSERT_EQ(n.kept(n.alice)->newest_number(), 2u);
    CO_ASSERT_EQ(n.kept(n.carol)->newest_number(), 1u);

    // Carol is behind: Alice offers her version 2, which Carol takes.
    auto carol = play_device(n, n.carol, n.alice);
    const proto::Bytes32 carol_id = n.carol.id(), alice_id = n.alice.id();
    auto offered = co_await compare_rules_with_device(n.alice.client, *alices, carol_id);
    CO_ASSERT_TRUE(offered);
    EXPECT_EQ(n.kept(n.carol)->newest_number(), 2u);
    // Alice holds the list of people; the offer carries the document without it.
    EXPECT_FALSE(n.kept(n.alice)->directory_bytes.empty());
    CO_ASSERT_EQ(carol.offers->size(), 1u);
    EXPECT_FALSE(carol.offers->front().document.empty());
    EXPECT_TRUE(carol.offers->front().directory.empty()) << "the list of people never goes to another device";

    // Alice moves on; Carol asks her and takes versions 3 and 4 in one go.
    CO_ASSERT_TRUE(co_await set_machine_tags(n.alice.client, n.net, nas, backup, none));
    CO_ASSERT_TRUE(co_await set_machine_tags(n.alice.client, n.net, nas, none, disks));
    auto alice = play_device(n, n.alice, n.carol);
    auto taken = co_await compare_rules_with_device(n.carol.client, *carols, alice_id);
    CO_ASSERT_TRUE(taken);
    EXPECT_EQ(n.kept(n.carol)->newest_number(), 4u);
    EXPECT_EQ(n.kept(n.carol)->newest().header.number, n.kept(n.alice)->newest().header.number);

    const std::function<bool()> both_closed = [&] { return carol.closes->size() == 1 && alice.closes->size() == 1; };
    co_await wait_for(both_closed);
    for (const auto* closes : {&*carol.closes, &*alice.closes}) {
      CO_ASSERT_EQ(closes->size(), 1u);
      EXPECT_EQ(closes->front(), "0 done");
    }
    co_await carol.endpoint->close();
    co_await alice.endpoint->close();
    co_await n.s.stop();
  });
}

TEST(CompareRules, ADeviceWithoutSignedRulesAndTheBackgroundCheckOfOneThatIsNotThere) {
  quorvel::testing::LogCapture log{std::string(trust_client_log_target)};
  ASSERT_TRUE(log.ok());
  run([&log](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    const auto alices = n.keeper(n.alice);
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.alice.client, *alices));
    // The nas holds no signed rules: nothing to compare, and the two part.
    auto nas = play_device(n, n.nas, n.alice);
    const proto::Bytes32 nas_id = n.nas.id();
    auto nothing = co_await compare_rules_with_device(n.alice.client, *alices, nas_id);
    EXPECT_TRUE(nothing) << nothing.error().text();
    const std::function<bool()> closed = [&] { return nas.closes->size() == 1; };
    co_await wait_for(closed);
    CO_ASSERT_EQ(nas.closes->size(), 1u);
    EXPECT_EQ(nas.closes->front(), "0 done");

    // A device nobody answers for: the background check logs why.
    TaskGroup group(*co_await this_io_context());
    EXPECT_FALSE(schedule_device_check(group, n.alice.client, n.net, n.alice.id()));
    CO_ASSERT_TRUE(schedule_device_check(group, n.alice.client, n.net, n.carol.id()));
    EXPECT_FALSE(schedule_device_check(group, n.alice.client, n.net, n.carol.id()));
    co_await group.join();
    EXPECT_EQ(log.count(crypto::to_hex(n.carol.id()) + " did not compare rules: "), 1u);
    co_await nas.endpoint->close();
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
