// Admission and rate limits, on a clock the test moves.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include "control/server/broadcast.hpp"
#include "control/server/watch_wakes.hpp"
#include "control/world/world.hpp"

namespace quorvel::server {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

EndpointId key_of(std::uint32_t n) {
  EndpointId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

TEST(SourceKey, KeysIPv4WholeAndIPv6ByItsNetwork) {
  const auto a = source_key("[2001:db8:1:2::1]:4433");
  const auto b = source_key("[2001:db8:1:2:ffff::9]:1");
  const auto c = source_key("[2001:db8:1:3::1]:4433");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_EQ(source_key("192.0.2.1:7842"), source_key("[::ffff:192.0.2.1]:7842"));
  EXPECT_FALSE(source_key("192.0.2.1:1") == source_key("192.0.2.2:1"));
  EXPECT_FALSE(source_key("https://relay.example.net"));
  EXPECT_FALSE(source_key("relay.example.net:443"));
}

TEST(StrangerAddresses, SixtyAtOnceThenTwoASecond) {
  Limits limits;
  const auto key = *source_key("198.51.100.7:9");
  const auto other = *source_key("198.51.100.8:9");
  const SteadyTime t0{};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(check_stranger_address(limits, key, t0)) << i;
  EXPECT_FALSE(check_stranger_address(limits, key, t0));
  EXPECT_TRUE(check_stranger_address(limits, other, t0));
  EXPECT_FALSE(check_stranger_address(limits, key, t0 + 499ms));
  EXPECT_TRUE(check_stranger_address(limits, key, t0 + 500ms));
  EXPECT_FALSE(check_stranger_address(limits, key, t0 + 500ms));
  // A clock that went back gives nothing, and takes nothing away.
  EXPECT_FALSE(check_stranger_address(limits, key, t0));
}

TEST(StrangerAddresses, AFullTableDropsTheBucketsThatRefilled) {
  Limits limits;
  const SteadyTime t0{};
  for (std::uint32_t i = 0; i < stranger_ip_prune_at; ++i) {
    SourceKey key;
    key.v4 = true;
    for (int b = 0; b < 4; ++b) key.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    ASSERT_TRUE(check_stranger_address(limits, key, t0));
  }
  EXPECT_EQ(limits.stranger_ips.table.size(), stranger_ip_prune_at);
  // Half a second later every bucket is full again: all go before the check.
  EXPECT_TRUE(check_stranger_address(limits, *source_key("203.0.113.1:1"), t0 + 500ms));
  EXPECT_EQ(limits.stranger_ips.table.size(), 1u);
}

TEST(Admission, CountsPerPeerAndForAllStrangers) {
  Limits limits;
  std::vector<Admission> held;
  for (int i = 0; i < 4; ++i) {
    auto a = admit_connection(limits, key_of(1), false);
    ASSERT_TRUE(a);
    held.push_back(std::move(*a));
  }
  EXPECT_FALSE(admit_connection(limits, key_of(1), false));
  held.pop_back();
  EXPECT_TRUE(admit_connection(limits, key_of(1), false));  // released at once again

  std::vector<Admission> device;
  for (std::size_t i = 0; i < max_device_connections; ++i)
    device.push_back(std::move(*admit_connection(limits, key_of(2), true)));
  EXPECT_FALSE(admit_connection(limits, key_of(2), true));
  EXPECT_EQ(limits.connections->strangers, 3u);  // devices never count

  // 256 strangers' connections in all, whoever holds them.
  std::vector<Admission> many;
  for (std::uint32_t peer = 100; many.size() + 3 < 256; ++peer) {
    auto a = admit_connection(limits, key_of(peer), false);
    ASSERT_TRUE(a);
    many.push_back(std::move(*a));
  }
  EXPECT_FALSE(admit_connection(limits, key_of(9999), false));
  held.front().count_as_device();
  held.front().count_as_device();  // a second time changes nothing
  EXPECT_EQ(limits.connections->strangers, 255u);
  EXPECT_TRUE(admit_connection(limits, key_of(9999), false));
  many.clear();
  held.clear();
  device.clear();
  EXPECT_EQ(limits.connections->strangers, 0u);
  EXPECT_TRUE(limits.connections->per_peer.empty());
  EXPECT_EQ(limits.connections->devices.size(), 0u);
}

// A pool of 8 places, 4 a device: a newcomer to a full pool takes places of
// the device that holds the most until it holds no fewer than one less, so
// that each ends near its fair share; a place given back is free again.
TEST(DevicePlaces, ANewcomerToAFullPoolTakesPlacesOfTheDeviceThatHoldsTheMost) {
  DevicePlaces places({.per_device = 4, .all = 8});
  std::vector<std::uint64_t> held;
  auto take = [&](std::uint32_t device) {
    auto taken = places.take(key_of(device), {});
    if (taken) held.push_back(taken->place);
    return taken.has_value();
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(take(1));
  EXPECT_FALSE(take(1));  // its own share is all a device gets
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(take(2));
  EXPECT_TRUE(take(3));
  EXPECT_TRUE(take(3));
  EXPECT_FALSE(take(3));  // 3, 3 and 2: nobody holds two more than it
  EXPECT_EQ(places.size(), 8u);
  EXPECT_EQ(places.held(key_of(1)) + places.held(key_of(2)), 6u);
  EXPECT_EQ(std::max(places.held(key_of(1)), places.held(key_of(2))), 3u);
  EXPECT_EQ(places.held(key_of(3)), 2u);
  // A place that was taken is given back already; a free one goes to whoever asks.
  for (const auto place : held) places.give_back(place);
  EXPECT_EQ(places.size(), 0u);
  EXPECT_TRUE(take(3));
}

// More devices than places, one place each: a device that holds none takes
// the oldest idle place, and one that holds a place gets no second.
TEST(DevicePlaces, WhereEveryDeviceHoldsOneADeviceThatHoldsNoneTakesTheOldestIdlePlace) {
  DevicePlaces places({.per_device = 4, .all = 3});
  for (std::uint32_t device = 1; device <= 3; ++device) ASSERT_TRUE(places.take(key_of(device), {}));
  EXPECT_TRUE(places.take(key_of(4), {}));
  EXPECT_EQ(places.held(key_of(1)), 0u);
  EXPECT_FALSE(places.take(key_of(4), {}));
  EXPECT_FALSE(places.take(key_of(2), {}));
  // The one whose place went comes back in the next oldest place.
  EXPECT_TRUE(places.take(key_of(1), {}));
  EXPECT_EQ(places.held(key_of(2)), 0u);
  EXPECT_EQ(places.size(), 3u);
}

// The place taken is the oldest connection of the fullest device with no
// stream open, and that connection is closed; one that serves a stream stays.
TEST(DevicePlaces, TheConnectionWhosePlaceIsTakenIsAnIdleOneAndItIsClosed) {
  run([](auto ex) -> Task<void> {
    World w(ex);
    WorldDevice member = w.device();
    const auto ticket = w.ticket_with("");
    auto busy = co_await mesh::connect_control(real_clock(), *member.endpoint, ticket);
    auto idle = co_await mesh::connect_control(real_clock(), *member.endpoint, ticket);
    CO_ASSERT_TRUE(busy && idle);
    auto stream = co_await (*busy)->open_bi_stream();
    CO_ASSERT_TRUE(stream);
    Limits limits;
    limits.connections = std::make_shared<ConnectionTable>(DevicePlaceLimits{.per_device = 2, .all = 2});
    auto first = admit_connection(limits, member.id(), true, *busy);
    auto second = admit_connection(limits, member.id(), true, *idle);
    CO_ASSERT_TRUE(first && second);
    auto newcomer = admit_connection(limits, key_of(7), true);
    EXPECT_TRUE(newcomer);
    auto why = co_await (*idle)->closed();
    EXPECT_EQ(why.code, too_many_connections_code);
    EXPECT_EQ(why.reason, too_many_connections);
    EXPECT_FALSE((*busy)->close_reason());
    EXPECT_EQ(limits.connections->devices.held(member.id()), 1u);
    co_await w.stop();
  });
}

TEST(Limiter, TenJoinsThenOneEveryFiveSeconds) {
  Limits limits;
  const SteadyTime t0{};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limits.joins.allow(key_of(1), true, t0));
  EXPECT_FALSE(limits.joins.allow(key_of(1), true, t0));
  EXPECT_FALSE(limits.joins.allow(key_of(1), true, t0 + 4900ms));
  EXPECT_TRUE(limits.joins.allow(key_of(1), true, t0 + 5s));
  EXPECT_FALSE(limits.joins.allow(key_of(1), true, t0 + 5s));
}

TEST(Limiter, StrangersShareOneBucket) {
  Limits limits;
  const SteadyTime t0{};
  for (std::uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(limits.joins.allow(key_of(i), false, t0)) << i;
  EXPECT_FALSE(limits.joins.allow(key_of(200), false, t0));
  EXPECT_TRUE(limits.joins.allow(key_of(200), true, t0));  // a device does not draw from it
  EXPECT_TRUE(limits.joins.allow(key_of(201), false, t0 + 100ms));
}

TEST(Limiter, AFullTableDropsTheKeysThatRefilled) {
  Limiter limiter({60, 0.5}, {1e9, 1e9});
  const SteadyTime t0{};
  for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(limiter.allow(key_of(i), true, t0));
  EXPECT_EQ(limiter.keys(), 1024u);
  EXPECT_TRUE(limiter.allow(key_of(5000), true, t0 + 2s));
  EXPECT_EQ(limiter.keys(), 1u);
}

TEST(Broadcast, AReceiverThatFallsBehindIsToldHowManyItMissed) {
  Broadcast<int> channel(4);
  auto rx = channel.subscribe();
  EXPECT_EQ(channel.send(0), 1u);
  for (int i = 1; i < 7; ++i) channel.send(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<Missed>(*first));
  EXPECT_EQ(std::get<Missed>(*first).count, 3u);
  for (int i = 3; i < 7; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v && std::holds_alternative<int>(*v));
    EXPECT_EQ(std::get<int>(*v), i);
  }
  EXPECT_FALSE(rx.try_recv());
  auto late = channel.subscribe();
  channel.close();
  auto end = late.try_recv();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*end));
}

TEST(Broadcast, AReceiverWokenElsewhereIsWokenByTheCloseAlone) {
  Broadcast<int> channel(8);
  auto wake = std::make_shared<Notifier>();
  auto rx = channel.subscribe_until_close(wake);
  const auto before = wake->epoch();
  channel.send(1);
  EXPECT_EQ(wake->epoch(), before);
  channel.close();
  EXPECT_NE(wake->epoch(), before);
  auto v = rx.try_recv();
  ASSERT_TRUE(v && std::holds_alternative<int>(*v));
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*rx.try_recv()));
}

// Three watches of "net": a person's (sees every device), a machine's that
// shows the client c, and a machine's that shows nobody; and one of another
// network. Each notice wakes exactly the watches it can concern.
TEST(WatchWakes, ANoticeWakesTheWatchesThatCanSeeWhatChanged) {
  auto wakes = std::make_shared<WatchWakes>();
  const EndpointId person = key_of(1), web = key_of(2), db = key_of(3), c = key_of(4), other = key_of(5);
  std::vector<std::shared_ptr<Notifier>> n;
  for (int i = 0; i < 4; ++i) n.push_back(std::make_shared<Notifier>());
  auto e_person = wakes->add("net", person, n[0]);
  auto e_web = wakes->add("net", web, n[1]);
  auto e_db = wakes->add("net", db, n[2]);
  auto e_other = wakes->add("elsewhere", other, n[3]);
  wakes->show(*e_web, false, {c, web});
  wakes->show(*e_db, false, {});

  struct Case {
    const char* what;
    NetworkChange change;
    std::array<bool, 4> woken;  // person, web, db, other
  };
  const Case cases[] = {
      {"the whole network", {"net", std::nullopt, std::nullopt}, {true, true, true, false}},
      {"a device both machines' views leave out", {"net", key_of(9), std::nullopt}, {true, false, false, false}},
      {"the client web shows", {"net", c, std::nullopt}, {true, true, false, false}},
      {"db's own row", {"net", db, std::nullopt}, {true, false, true, false}},
      {"a machine joining", {"net", std::nullopt, Joined{key_of(9), false}}, {true, false, false, false}},
      {"an active client joining", {"net", std::nullopt, Joined{key_of(9), true}}, {true, true, true, false}},
      {"another network", {"elsewhere", std::nullopt, std::nullopt}, {false, false, false, true}},
  };
  for (const auto& k : cases) {
    std::array<std::uint64_t, 4> before{};
    for (int i = 0; i < 4; ++i) before[i] = n[i]->epoch();
    wakes->wake(k.change);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(n[i]->epoch() != before[i], k.woken[i]) << k.what << ", watch " << i;
  }

  // web no longer shows c, db now does; a gone watch is woken no more.
  wakes->show(*e_web, false, {});
  wakes->show(*e_db, false, {c});
  e_person.reset();
  const auto web_before = n[1]->epoch(), db_before = n[2]->epoch(), person_before = n[0]->epoch();
  wakes->wake(NetworkChange{"net", c, std::nullopt});
  EXPECT_EQ(n[1]->epoch(), web_before);
  EXPECT_NE(n[2]->epoch(), db_before);
  EXPECT_EQ(n[0]->epoch(), person_before);
}

// A notice that wakes more watches than one batch wakes the first batch at
// once and the others on their executor, every one exactly once; watches
// that can not see the change stay asleep.
TEST(WatchWakes, ANoticeForThousandsWakesEveryWatchABatchAtATime) {
  boost::asio::io_context io;
  auto wakes = std::make_shared<WatchWakes>();
  constexpr int watches = 1000;
  std::vector<std::shared_ptr<Notifier>> n;
  std::vector<std::shared_ptr<WatchWakes::Entry>> entries;
  for (int i = 0; i < watches + 1; ++i) {
    n.push_back(std::make_shared<Notifier>());
    entries.push_back(wakes->add("net", key_of(100 + i), n.back(), io.get_executor()));
    if (i < watches) wakes->show(*entries.back(), true, {});
  }
  wakes->show(*entries.back(), false, {});  // a machine that sees nobody
  wakes->wake(NetworkChange{"net", key_of(9), std::nullopt});
  const auto woken = [&] {
    int count = 0;
    for (int i = 0; i < watches; ++i) count += n[i]->epoch() == 1 ? 1 : 0;
    return count;
  };
  EXPECT_GT(woken(), 0);
  EXPECT_LT(woken(), watches);
  io.run();
  EXPECT_EQ(woken(), watches);
  for (int i = 0; i < watches; ++i) EXPECT_LE(n[i]->epoch(), 1u);
  EXPECT_EQ(n[watches]->epoch(), 0u);
}

// Over real connections: the fifth of one stranger is closed with 429, and a
// stranger's connection that asks nothing for 60 seconds with 408.
TEST(ControlServer, StrangerConnectionsAreLimitedAndIdleOnesClosed) {
  run([](auto ex) -> Task<void> {
    TestClock clock;
    World s(ex, clock);
    WorldDevice stranger = s.device();
    const auto ticket = s.ticket_with("");
    std::vector<std::shared_ptr<p2p::Connection>> open;
    for (int i = 0; i < 4; ++i) {
      auto conn = co_await mesh::connect_control(real_clock(), *stranger.endpoint, ticket);
      CO_ASSERT_TRUE(conn);
      open.push_back(*conn);
    }
    // The four are admitted when their loops wait for streams.
    CO_ASSERT_TRUE(clock.wait_for_sleepers(4));
    auto fifth = co_await mesh::connect_control(real_clock(), *stranger.endpoint, ticket);
    CO_ASSERT_TRUE(fifth);
    auto why = co_await (*fifth)->closed();
    EXPECT_EQ(why.kind, p2p::CloseReason::Kind::application);
    EXPECT_EQ(why.code, 429u);
    EXPECT_EQ(why.reason, "too many connections");

    clock.advance(59s);
    EXPECT_FALSE(open.front()->close_reason());
    clock.advance(1s);
    auto idle = co_await open.front()->closed();
    EXPECT_EQ(idle.code, 408u);
    EXPECT_EQ(idle.reason, "idle");
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::server
