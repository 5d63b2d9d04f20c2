// Store operations of the network services: subnet and exit offers, the
// HTTPS post box, and the connection map's halves and log.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "control/store/connection_map.hpp"
#include "control/store/devices.hpp"
#include "control/store/https.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "control/store/offers.hpp"
#include "control/store/tests/store_fixture.hpp"

namespace quorvel::store {
namespace {

using namespace quorvel::store::testing;

proto::Subnet subnet(std::string_view text) { return *proto::Subnet::parse(text); }

// Two networks with one machine each: machine_ belongs to net_ and stranger_ to other_, so a test
// can show that an operation on one network leaves the other's rows alone.
class NetworkServicesStore : public StoreTest {
 protected:
  // The lock taken here ends with SetUp. Each test takes it again, and the store's mutex cannot be
  // locked twice by one thread.
  void SetUp() override {
    StoreTest::SetUp();
    auto s = store().lock();
    net_ = value_of(store_create_network(s, "office", InitialPolicy::DenyAll, std::nullopt, t0_ms));
    other_ = value_of(store_create_network(s, "home", InitialPolicy::DenyAll, std::nullopt, t0_ms));
    machine_ = join(s, net_, 1, proto::DeviceKind::Agent);
    stranger_ = join(s, other_, 2, proto::DeviceKind::Agent);
  }
  // Goes through a real join key. The key carries the network and the kind, so store_join is told
  // neither. Needs the caller's lock and a number `n` that no other device of the test uses.
  proto::EndpointId join(LockedStore& s, const std::string& network, std::uint8_t n, proto::DeviceKind kind) {
    const auto key = value_of(store_create_join_key(s, network, {.kind = kind}, {}, t0_ms)).key;
    return value_of(store_join(s, key, device_id(n), info("host" + std::to_string(n)), t0_ms)).device.id;
  }
  std::string net_, other_;
  proto::EndpointId machine_{}, stranger_{};
};

// An offer is the machine's whole set: each call replaces the set before it, and `added` and
// `gone` tell the difference between the two.
TEST_F(NetworkServicesStore, RefusedOfferComesBackWhenOfferedAgainAndUnrefusedOnesGo) {
  auto s = store().lock();
  auto first = value_of(store_set_subnet_offer(s, net_, machine_, {subnet("10.1.0.0/16"), subnet("10.2.0.0/16")}, 5));
  EXPECT_EQ(first.added.size(), 2u);
  EXPECT_TRUE(value_of(store_refuse_subnet_offer(s, net_, machine_, subnet("10.1.0.0/16"))));
  EXPECT_FALSE(value_of(store_refuse_subnet_offer(s, net_, machine_, subnet("10.1.0.0/16")))) << "refused already";

  // The empty set withdraws both subnets. The refused one is no longer listed, yet its refusal has
  // to outlast the withdrawal, or a machine could shed it by offering again.
  auto withdrawn = value_of(store_set_subnet_offer(s, net_, machine_, {}, 6));
  EXPECT_EQ(withdrawn.gone.size(), 2u);
  EXPECT_TRUE(value_of(store_subnet_offers(s, net_)).empty());

  auto again = value_of(store_set_subnet_offer(s, net_, machine_, {subnet("10.1.0.0/16"), subnet("10.2.0.0/16")}, 7));
  EXPECT_EQ(again.added.size(), 2u);
  const auto offers = value_of(store_subnet_offers(s, net_));
  ASSERT_EQ(offers.size(), 2u);
  // The refused row kept its first since_ms; the other one is new.
  EXPECT_EQ(offers[0].subnet.to_string(), "10.1.0.0/16");
  EXPECT_TRUE(offers[0].refused);
  EXPECT_EQ(offers[0].since_ms, 5u);
  EXPECT_FALSE(offers[1].refused);
  EXPECT_EQ(offers[1].since_ms, 7u);

  // The set is the same as at time 7, so there is no difference to tell. The refused subnet counts
  // as offered too, otherwise it would turn up in `added` at every repeat.
  auto same = value_of(store_set_subnet_offer(s, net_, machine_, {subnet("10.1.0.0/16"), subnet("10.2.0.0/16")}, 8));
  EXPECT_TRUE(same.added.empty() && same.gone.empty());
}

// The offers exist, but under other_. Naming net_ together with a machine of other_ has to answer
// false and leave both rows unrefused.
TEST_F(NetworkServicesStore, RefusalsReachOnlyMachinesOfTheCallersNetwork) {
  auto s = store().lock();
  value_of(store_set_subnet_offer(s, other_, stranger_, {subnet("10.9.0.0/16")}, 5));
  value_of(store_set_exit_offer(s, stranger_, true, 5));
  EXPECT_FALSE(value_of(store_refuse_subnet_offer(s, net_, stranger_, subnet("10.9.0.0/16"))));
  EXPECT_FALSE(value_of(store_refuse_exit_offer(s, net_, stranger_)));
  EXPECT_FALSE(value_of(store_subnet_offers(s, other_))[0].refused);
  EXPECT_FALSE(value_of(store_exit_offers(s, other_))[0].refused);
}

// `changed` speaks of the offer only: off to off is no change, while on at 2, off at 3 and on at 4
// are one each. The refusal given in between is still there at 4.
TEST_F(NetworkServicesStore, ExitOfferKeepsItsRefusalAcrossAWithdrawal) {
  auto s = store().lock();
  EXPECT_FALSE(value_of(store_set_exit_offer(s, machine_, false, 1)).changed) << "never offered";
  EXPECT_TRUE(value_of(store_set_exit_offer(s, machine_, true, 2)).changed);
  EXPECT_TRUE(value_of(store_refuse_exit_offer(s, net_, machine_)));
  EXPECT_TRUE(value_of(store_set_exit_offer(s, machine_, false, 3)).changed);
  EXPECT_TRUE(value_of(store_exit_offers(s, net_)).empty());
  const auto back = value_of(store_set_exit_offer(s, machine_, true, 4));
  EXPECT_TRUE(back.changed);
  EXPECT_TRUE(back.refused);
}

// An ask is recognised by its time_ms, and a certificate says which time it answers. The answer
// tells whether the pending ask was cleared.
TEST_F(NetworkServicesStore, CertificatesClearOnlyTheAskTheyAnswer) {
  auto s = store().lock();
  proto::SignedAsk ask;
  ask.ask.machine = machine_;
  ask.ask.wants = {{{"web.office"}, {1, 2}}};
  ask.ask.time_ms = 100;
  value_of(store_https_ask(s, ask));
  ask.ask.time_ms = 200;  // a newer ask arrives before the admin answers the first
  value_of(store_https_ask(s, ask));

  // This answers the ask of time 100 while the one of 200 is pending. The certificate is kept all
  // the same, with its giver, but the newer ask must stay, or the machine would never get what it
  // asked for last.
  auto answered = value_of(store_machine_certificate(s, machine_, {{0x30, 0x00}}, 100, stranger_, 300));
  EXPECT_FALSE(answered) << "the pending ask is the newer one";
  auto entry = value_of(store_https_entry(s, machine_));
  ASSERT_TRUE(entry && entry->ask);
  EXPECT_EQ(entry->ask->ask.time_ms, 200u);
  EXPECT_EQ(entry->certs.size(), 1u);
  EXPECT_EQ(entry->given_by, stranger_);

  // Now the time matches the pending ask, so the ask goes. The entry itself stays, which is why
  // the list of the machine's network still has one.
  answered = value_of(store_machine_certificate(s, machine_, {}, 200, stranger_, 400));
  ASSERT_TRUE(answered);
  EXPECT_FALSE(value_of(store_https_entry(s, machine_))->ask);
  EXPECT_EQ(value_of(store_list_https(s, net_)).size(), 1u);
  EXPECT_TRUE(value_of(store_list_https(s, other_)).empty());
}

// Builds a half from the fields these tests vary; the others keep their defaults.
proto::Half half_to(std::uint64_t connection, proto::OtherEnd other, proto::Way way,
                    proto::HalfState state = proto::HalfState::Open) {
  proto::Half h;
  h.connection = connection;
  h.other = std::move(other);
  h.way = std::move(way);
  h.state = state;
  return h;
}

// Each end of a connection reports its own half, and halves with the same connection number are
// joined into one entry of the map. Connection 7 gets both halves, connection 8 only the
// machine's.
TEST_F(NetworkServicesStore, HalvesOfOneConnectionMeetAndWayChangesAreLogged) {
  auto s = store().lock();
  const auto peer = join(s, net_, 0, proto::DeviceKind::Client);  // lower id than the machine
  value_of(store_save_half(s, net_, machine_, 1, half_to(7, proto::other_end::Device{peer}, proto::way::Direct{}), 10));
  value_of(store_save_half(s, net_, peer, 1, half_to(7, proto::other_end::Device{machine_}, proto::way::Direct{}), 11));
  value_of(store_save_half(s, net_, machine_, 1, half_to(8, proto::other_end::Control{}, proto::way::Direct{}), 12));
  // The same way again keeps since_ms and logs nothing; another way logs one change.
  value_of(store_save_half(s, net_, machine_, 1, half_to(7, proto::other_end::Device{peer}, proto::way::Direct{}), 20));
  value_of(store_save_half(s, net_, machine_, 1,
                           half_to(7, proto::other_end::Device{peer}, proto::way::Relayed{"https://r"}), 30));

  const auto map = value_of(store_list_halves(s, net_));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].connection, 7u) << "reported last";
  // The end with the lower id is `a`, whoever reported first: the machine's half came at 10 and
  // the peer's at 11, yet the machine's is from_b.
  EXPECT_EQ(map[0].a, peer);
  ASSERT_TRUE(map[0].from_a && map[0].from_b);
  EXPECT_EQ(map[0].from_b->since_ms, 30u);
  EXPECT_TRUE(std::holds_alternative<proto::other_end::Control>(map[1].b));
  const auto log = value_of(store_list_connection_log(s, net_));
  // Of the machine's three reports on connection 7, the first at 10 and the repeat at 20 log
  // nothing; only the step from direct to relayed at 30 does.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].by, machine_);
  EXPECT_EQ(log[0].a, peer);

  // Both halves of connection 7 were saved with the number 1, so the sender is what tells them
  // apart: only the machine's half becomes unknown.
  value_of(store_mark_stream_unknown(s, machine_, 1, 40));
  EXPECT_EQ(value_of(store_list_halves(s, net_))[0].from_b->unknown_since_ms, 40u);
  EXPECT_FALSE(value_of(store_list_halves(s, net_))[0].from_a->unknown_since_ms) << "another sender";
}

TEST_F(NetworkServicesStore, PruneKeepsTheCutoffAndHonoursReportSettings) {
  auto s = store().lock();
  // The cutoff is now - map_keep_ms = 1000: the half received at 999 goes, the one received at
  // 1000 stays.
  const std::uint64_t now = map_keep_ms + 1000;
  value_of(store_save_half(s, net_, machine_, 1, half_to(1, proto::other_end::Control{}, proto::way::Direct{}), 999));
  value_of(store_save_half(s, net_, machine_, 1, half_to(2, proto::other_end::Control{}, proto::way::Direct{}), 1000));
  EXPECT_EQ(value_of(store_prune_map(s, now)), 1u);
  EXPECT_EQ(value_of(store_list_halves(s, net_)).size(), 1u) << "received exactly at the cutoff stays";

  // With reports off, pruning removes the remaining half whatever its age, and a later save
  // succeeds without keeping anything.
  value_of(store_update_settings(s, net_, {.reports = false}));
  EXPECT_EQ(value_of(store_prune_map(s, now)), 1u);
  EXPECT_TRUE(value_of(store_list_halves(s, net_)).empty());
  value_of(store_save_half(s, net_, machine_, 1, half_to(3, proto::other_end::Control{}, proto::way::Direct{}), now));
  EXPECT_TRUE(value_of(store_list_halves(s, net_)).empty()) << "a network without reports keeps no halves";
}

// Open connections come first with 6 (latest 200), then 4 and 5 (both 100, so by number), then 3
// (no half, latest 0). The closed ones follow, 1 (5000) before 2 (900).
TEST(MapOrder, OpenFirstThenNewestThenNumber) {
  // Only the state and the time of a half matter to the order; the rest is the same for all of
  // them.
  auto kept = [](proto::HalfState state, std::uint64_t at) {
    return proto::KeptHalf{half_to(0, proto::other_end::Control{}, proto::way::Direct{}, state), at, 0, {}};
  };
  using S = proto::HalfState;
  // Number 5 stands before 4 on purpose, so that their tie cannot come out right by merely keeping
  // the input order.
  std::vector<proto::MapConnection> cs(6);
  cs[0] = {1, {}, {}, kept(S::Closed, 5000), {}};              // closed however recent
  cs[1] = {2, {}, {}, kept(S::Open, 900), kept(S::Closed, 500)};  // closed, latest 900
  cs[2] = {3, {}, {}, {}, {}};                                 // open, latest 0
  cs[3] = {5, {}, {}, kept(S::Open, 100), {}};
  cs[4] = {4, {}, {}, kept(S::Unknown, 100), {}};              // Unknown counts as open
  cs[5] = {6, {}, {}, {}, kept(S::Open, 200)};
  sort_map_connections(cs);
  std::vector<std::uint64_t> order;
  for (const auto& c : cs) order.push_back(c.connection);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{6, 4, 5, 3, 1, 2}));
}

}  // namespace
}  // namespace quorvel::store
