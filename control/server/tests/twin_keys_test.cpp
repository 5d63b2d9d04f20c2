// One device key watched from two places at once: two watches of one
// program are both served, so is the key seen from the same address at
// another port (one program behind a NAT), a second computer with the key
// is refused while the first one answers and told where both run, and the
// network's watches are told until the key is watched from one place again.

#include <gtest/gtest.h>

#include "control/server/twin_keys.hpp"
#include "control/world/control_watch.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/diag.hpp"

namespace quorvel::server {
namespace {

using namespace quorvel::testing;
namespace we = proto::watch_event;

TEST(TwinKeys, PlacesAreOneProgramsWhenTheyShareAnAddressOrAPortOrCannotBeTold) {
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {{"192.0.2.1:4433"}, {"192.0.2.1:4433"}, true},
      {{"192.0.2.1:4433"}, {"[2001:db8::1]:4433"}, true},           // one socket, both families
      {{"198.51.100.7:61000", "192.0.2.1:4433"}, {"192.0.2.1:4433"}, true},
      // One program behind a NAT that gives each socket it reaches (the
      // control plane's main endpoint, a door) a port of its own.
      {{"192.0.2.1:4433"}, {"192.0.2.1:5544"}, true},
      {{"[2001:db8::1]:4433"}, {"[2001:db8::1]:5544"}, true},
      {{"192.0.2.1:4433"}, {"198.51.100.7:5544"}, false},
      {{"[2001:db8::1]:4433"}, {"[2001:db8::2]:5544", "198.51.100.7:6655"}, false},
      {{}, {"192.0.2.1:4433"}, true},                                // only through a relay
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_place(c.a, c.b), c.same) << c.a.front() << " " << c.b.front();
}

Task<Result<proto::WatchEvent>> first_event(ControlWatch& watch) { co_return co_await watch.next(); }

// The newest list of the watch's Twins that passes `pred`.
template <class Pred>
Task<std::optional<std::vector<we::Twin>>> twins_until(ControlWatch& watch, const Pred& pred) {
  for (;;) {
    auto event = co_await watch.next();
    if (!event) co_return std::nullopt;
    if (const auto* twins = std::get_if<we::Twins>(&*event); twins && pred(twins->twins)) co_return twins->twins;
  }
}

// Time moves by hand here: how long a refusal is noted is the server's
// clock's; the network's answers are not.
TEST(TwinKeys, TheKeyWatchedFromAnotherPlaceIsRefusedWhileTheFirstAnswersAndTheNetworkIsToldUntilItIsAlone) {
  TestClock clock;
  run([&clock](auto ex) -> Task<void> {
    WorldOptions options;
    options.relay = false;
    options.clock = &clock;
    World world(ex, options);
    // Named: g++ 12 destroys an awaited call's by-value temporaries twice.
    const JoinAs desk{proto::DeviceKind::Client, proto::Role::Admin, "desk"};
    auto admin = co_await world.join(desk);
    auto db = co_await world.join_machine("db");
    auto admin_watch = co_await ControlWatch::open(ex, admin, info_of("desk"));
    CO_ASSERT_TRUE(admin_watch.has_value());

    // Two watches of one program, as an app keeps beside its own for a moment.
    auto first = co_await ControlWatch::open(ex, db, info_of("db"));
    CO_ASSERT_TRUE(first.has_value());
    auto second = co_await ControlWatch::open(ex, db, info_of("db"));
    CO_ASSERT_TRUE(second.has_value());
    for (auto* watch : {&*first, &*second}) {
      auto event = co_await first_event(*watch);
      CO_ASSERT_TRUE(event.has_value());
      EXPECT_TRUE(std::holds_alternative<we::Snapshot>(*event)) << proto::diag_text(*event);
    }
    EXPECT_EQ(world.server().inner().presence.count(db.id()), 2u);

    // The key from the same address and another port, as the control plane
    // sees one program behind a NAT that gives its main endpoint and a door
    // ports of their own: the program itself, never its own twin.
    const auto with_key_at = [&](const char* address) -> WorldDevice {
      p2p::EndpointOptions at;
      at.bind = *p2p::SocketAddr::parse(address);
      auto bound = p2p::Endpoint::bind(ex, db.endpoint->secret_key(), {}, at);
      if (!bound) throw std::runtime_error(bound.error().text());
      world.adopt(*bound);
      WorldDevice same_key = db;
      same_key.endpoint = *bound;
      same_key.client.endpoint = *bound;
      return same_key;
    };
    WorldDevice behind_nat = with_key_at("127.0.0.1:0");
    auto third = co_await ControlWatch::open(ex, behind_nat, info_of("db"));
    CO_ASSERT_TRUE(third.has_value());
    auto served_too = co_await first_event(*third);
    CO_ASSERT_TRUE(served_too.has_value());
    EXPECT_TRUE(std::holds_alternative<we::Snapshot>(*served_too)) << proto::diag_text(*served_too);
    EXPECT_EQ(world.server().inner().presence.count(db.id()), 3u);
    third->end();
    for (int i = 0; i < 500 && world.server().inner().presence.count(db.id()) != 2; ++i)
      co_await p2p::testing::sleep_ms(20);

    // The same key at another address: another computer.
    WorldDevice copy = with_key_at("127.0.0.2:0");
    const std::string served = "127.0.0.1:" + std::to_string(db.endpoint->local_addr().port());
    const std::string refused = "127.0.0.2:" + std::to_string(copy.endpoint->local_addr().port());
    const auto some = [](const auto& twins) { return !twins.empty(); };
    const auto none = [](const auto& twins) { return twins.empty(); };
    for (int round = 0; round < 2; ++round) {
      // No SCOPED_TRACE: the body moves between the run's threads.
      const char* what = round == 0 ? "the first refusal" : "after the first one's note lapsed";
      auto fourth = co_await ControlWatch::open(ex, copy, info_of("db"));
      CO_ASSERT_TRUE(fourth.has_value());
      auto refusal = co_await first_event(*fourth);
      CO_ASSERT_TRUE(refusal.has_value());
      const auto* error = std::get_if<we::Error>(&*refusal);
      CO_ASSERT_TRUE(error != nullptr);
      EXPECT_EQ(error->error.code, proto::ControlErrorCode::Forbidden) << what;
      EXPECT_EQ(error->error.message,
                std::string(proto::key_in_use_elsewhere_text) + ", at " + served +
                    ", which the control plane serves; this computer, at " + refused +
                    ", is refused while that one runs and is served again once it is gone; " +
                    proto::join_copy_advice(proto::DeviceKind::Agent, "db", "office"))
          << what;
      auto listed = co_await twins_until(*admin_watch, some);
      CO_ASSERT_TRUE(listed.has_value());
      CO_ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().device, db.id()) << what;
      EXPECT_EQ(listed->front().served, served) << what;
      EXPECT_EQ(listed->front().refused, refused) << what;
      EXPECT_EQ(world.server().inner().presence.count(db.id()), 2u) << what;
      fourth->end();
      if (round == 1) break;
      // The copy stopped asking: the note lapses, and the network is told.
      clock.advance(twin_note_life + std::chrono::seconds(1));
      auto lapsed = co_await twins_until(*admin_watch, none);
      EXPECT_TRUE(lapsed.has_value());
    }

    // Watched from the copy's place alone, the key is served there.
    first->end();
    second->end();
    for (int i = 0; i < 500 && !world.server().inner().streams.of_device(db.id()).empty(); ++i)
      co_await p2p::testing::sleep_ms(20);
    auto alone = co_await ControlWatch::open(ex, copy, info_of("db"));
    CO_ASSERT_TRUE(alone.has_value());
    auto state = co_await first_event(*alone);
    CO_ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(std::holds_alternative<we::Snapshot>(*state)) << proto::diag_text(*state);
    auto cleared = co_await twins_until(*admin_watch, none);
    EXPECT_TRUE(cleared.has_value());
    alone->end();
    admin_watch->end();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::server
