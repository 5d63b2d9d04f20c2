// The watch's event step: states, refreshes, report requests and the ends
// of the stream, on a channel the test fills and on a real control server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "control/world/world.hpp"
#include "control/store/connection_map.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/watch.hpp"
#include "mesh/control/watch_start.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {
namespace {

using quorvel::testing::info_of;
using quorvel::testing::WorldDevice;
using quorvel::testing::World;
namespace we = proto::watch_event;

// Fills the whole id with one byte, so equal numbers give equal ids: the id_of(1) given to a watch
// context or keeper matches the record built by device_named(1, ...).
proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

// Access starts with all permissions, so the test of unverified rules can see it taken away; an
// empty value here would make that check pass without proving anything.
proto::Device device_named(std::uint8_t n, std::string name) {
  proto::Device d;
  d.id = id_of(n);
  d.name = std::move(name);
  d.access = proto::Permissions{proto::Permissions::all};
  return d;
}

// The steps share one context and build on each other: the second refresh needs the state kept by
// the first call, and the error and the close come last because they end the stream.
TEST(WatchEvent, StatesRefreshesReportRequestsAndTheEnds) {
  quorvel::testing::run([](auto) -> Task<void> {
    WatchContext ctx;
    ctx.device = id_of(1);

    // A refresh before the first state gives nothing: the state comes first.
    ctx.refresh->raise();
    we::Snapshot state;
    state.network = "office";
    state.device = device_named(1, "desk");
    state.devices = {device_named(1, "desk"), device_named(2, "nas")};
    // The two values differ, so the comparison with ctx.reports cannot pass if they are swapped.
    state.reports = proto::Reports{true, false};
    // Nothing but this test fills the channel, so each send is checked before the await that
    // depends on its item.
    CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(proto::WatchEvent(state))) == TrySend::sent);
    auto first = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(first && std::holds_alternative<we::Snapshot>(*first));
    EXPECT_EQ(std::get<we::Snapshot>(*first), state);
    EXPECT_EQ(ctx.reports.get(), state.reports);

    // A refresh gives the last state again although nothing new came.
    ctx.refresh->raise();
    // Nothing was sent since the first state, so equality here shows that the first call kept its
    // own copy in the context and did not just hand the state over.
    auto again = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(again && std::holds_alternative<we::Snapshot>(*again));
    EXPECT_EQ(std::get<we::Snapshot>(*again), state);

    // A report request is passed on (the halves it names are recorded again,
    // tests of the registry show which).
    const proto::WatchEvent ask = we::ReportConnections{proto::OtherEnd{proto::other_end::Control{}}};
    // The event is compared whole below, so the end it names must pass through unchanged as well.
    CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(ask)) == TrySend::sent);
    auto passed_ask = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(passed_ask && *passed_ask == ask);

    // Gone is handed out as an ordinary event, not as an error, and the context still reads the
    // item sent after it.
    const proto::WatchEvent gone = we::Gone{};
    CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(gone)) == TrySend::sent);
    auto passed = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(passed && *passed == gone);

    // An error put into the channel comes out with a prefix: "stream i/o: reset" becomes "watch
    // stream: stream i/o: reset".
    CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(fail("stream i/o: reset"))) == TrySend::sent);
    auto failed = co_await next_watch_event(ctx);
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "watch stream: stream i/o: reset");
    // The error above has been taken, so the channel is empty when it closes. That end has no
    // cause to report and gets a text of its own.
    ctx.items.close();
    auto ended = co_await next_watch_event(ctx);
    CO_ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "watch stream ended");
  });
}

// The keeper joins a network by a ticket's trust but is handed no rules here, so it has nothing to
// confirm a device with. The devices stay in the list, but as pending and without access.
TEST(WatchEvent, SignedRulesNotYetVerifiedShowEveryDevicePending) {
  auto keeper = rules::shared_keeper(id_of(1), id_of(0x61), std::nullopt);
  proto::TicketTrust trust;
  // The same network id as the keeper was made with above; the two belong together.
  trust.network = id_of(0x61);
  trust.number = 3;
  ASSERT_TRUE(rules::keeper_join(*keeper, "office", trust, std::nullopt));

  we::Snapshot state;
  state.device = device_named(1, "desk");
  state.devices = {device_named(1, "desk"), device_named(2, "nas")};
  // The same state goes through three calls in this test: with the keeper, with an id that is not
  // in the list, and without a keeper. Only the arguments differ, so each result shows the effect
  // of one of them.
  const auto shown = processed_state(state, keeper.get(), id_of(1));
  // The size is asserted first because the loop below would pass on an empty list.
  ASSERT_EQ(shown.devices.size(), 2u);
  for (const auto& d : shown.devices) {
    EXPECT_EQ(d.status, proto::DeviceStatus::Pending) << d.name;
    EXPECT_EQ(d.access, proto::Permissions{}) << d.name;
  }
  // The state's separate record of this device must agree with its entry in the list, here the one
  // with id 1.
  EXPECT_EQ(shown.device.status, proto::DeviceStatus::Pending);
  // A record of another id is not this device's: the state's own stays.
  EXPECT_EQ(processed_state(state, keeper.get(), id_of(9)).device, state.device);
  // Without signed rules the state is shown as sent.
  EXPECT_EQ(processed_state(state, nullptr, id_of(1)), state);
}

// The watch as a device's network link starts it: its own connection, then
// start_control_watch; `halves` reports this device's halves.
Task<Result<ControlWatch>> start_watch(WorldDevice& device, const proto::EndpointId& control,
                                       std::shared_ptr<HalvesRegistry> halves = nullptr,
                                       std::shared_ptr<p2p::Connection>* made = nullptr) {
  // The connect below names the control plane by id alone, so the ticket's addresses must be known
  // to the endpoint before it.
  if (auto added = add_control_address(*device.endpoint, device.ticket); !added) co_return fail(added.error());
  auto conn = co_await connect_control(real_clock(), *device.endpoint, control, control_answer_wait);
  if (!conn) co_return fail(std::move(conn).error());
  // Shares the connection with the caller before it is moved into the watch; afterwards `conn` no
  // longer holds it.
  if (made) *made = *conn;
  WatchStartArgs args;
  args.device = device.endpoint->id();
  args.info = info_of("desk");
  args.addresses = own_addresses_of(*device.endpoint);
  args.halves = std::move(halves);
  co_return co_await start_control_watch(std::move(*conn), std::move(args));
}

// Covers a watch from its first state to its end: the desk watches, the laptop joins over another
// endpoint, and the desk then closes its own connection and must find its reason in the final
// error.
TEST(WatchEvent, AWatchSeesASecondDeviceJoinAndNamesTheCloseReason) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice desk = s.device(), laptop = s.device();
    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const auto member_key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    const proto::DeviceInfo desk_info = info_of("desk"), laptop_info = info_of("laptop");
    // The desk has to be enrolled before it watches; a device that never joined is refused, as the
    // next test shows.
    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *desk.endpoint, admin_key, desk_info));

    auto opened = co_await start_watch(desk, s.control_id());
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      co_await s.stop();
      co_return;
    }
    // A reference into `opened`, which therefore has to stay in place for the rest of the test.
    WatchContext& ctx = opened->context;
    CO_ASSERT_TRUE(std::holds_alternative<we::Snapshot>(opened->first));

    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *laptop.endpoint, member_key, laptop_info));
    // Other kinds of event, and states from before the laptop was listed, may come first. Each
    // state sets `seen` anew and the loop ends with the first one that names the laptop.
    bool seen = false;
    while (!seen) {
      auto event = co_await next_watch_event(ctx);
      CO_ASSERT_TRUE(event);
      if (auto* state = std::get_if<we::Snapshot>(&*event))
        seen = quorvel::testing::find_named(state->devices, "laptop");
    }

    ctx.connection->close(0, "leaving");
    // Events that were already waiting may still be handed out after the close, so they are passed
    // over until the error comes.
    for (;;) {
      auto event = co_await next_watch_event(ctx);
      if (event) continue;
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the text begins with this prefix.
      EXPECT_EQ(event.error().text().rfind("control plane closed the connection: ", 0), 0u) << event.error().text();
      EXPECT_NE(event.error().text().find("leaving"), std::string::npos) << event.error().text();
      break;
    }
    co_await s.stop();
  });
}

TEST(WatchStart, AnUnknownDeviceGetsTheRefusalAndAKnownOneReportsItsAddresses) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice stranger = s.device(), desk = s.device();
    // The stranger holds a ticket but never joins with it, so the connection itself can stand
    // while the watch is turned down.
    auto refused = co_await start_watch(stranger, s.control_id());
    CO_ASSERT_FALSE(refused);
    const auto* why = control_refusal(refused.error());
    // The refusal is taken out of the error as a typed value, so some other failure, such as a
    // connect that did not succeed, does not count as one.
    CO_ASSERT_TRUE(why);
    EXPECT_EQ(why->code, proto::ControlErrorCode::NotEnrolled) << refused.error().text();

    // Every argument of a co_await is named: g++ 12 destroys temporaries of a
    // co_await expression twice.
    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const proto::DeviceInfo info = info_of("desk");
    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *desk.endpoint, admin_key, info));
    auto watch = co_await start_watch(desk, s.control_id());
    CO_ASSERT_TRUE(watch);
    CO_ASSERT_TRUE(std::holds_alternative<we::Snapshot>(watch->first));
    // The addresses that followed the first event reach the other devices' view.
    const std::string own = desk.endpoint->local_addr().text();
    bool listed = false;
    // Nothing tells this test when the address report has been handled, so it asks for the list
    // again every 20 ms. If time runs out the loop just ends, and the check after it fails while
    // the world is still stopped properly.
    const auto until = real_clock().steady_now() + quorvel::testing::hang_guard;
    const proto::ControlRequestKind list = proto::control_request::ListDevices{};
    while (!listed && real_clock().steady_now() < until) {
      auto answer = co_await control_request(real_clock(), *desk.endpoint, s.control_id(), control_answer_wait, list);
      CO_ASSERT_TRUE(answer);
      for (const auto& d : std::get<proto::control_answer::Devices>(*answer).devices) {
        if (d.id == desk.endpoint->id())
          listed = std::find(d.addrs.direct.begin(), d.addrs.direct.end(), own) != d.addrs.direct.end();
      }
      if (!listed) co_await p2p::testing::sleep_ms(20);
    }
    EXPECT_TRUE(listed);

    // Dropping the watch closes its connection with "bye".
    auto conn = watch->context.connection;
    // `conn` is a second owner taken beforehand: the release drops the holder's pointer, and the
    // close reason is still to be read.
    close_with_bye(watch->holder);
    const p2p::CloseReason reason = co_await conn->closed();
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "bye");
    co_await s.stop();
  });
}

// The order matters: the desk joins, reports are switched on, the watch opens with the registry,
// and only then is its connection tracked. The result is read straight from the server's store.
TEST(WatchStart, TheHalvesOfTheWatchsConnectionReachTheControlServer) {
  // The registry's watcher and refresh task sleep on after the body: the
  // world's run ends with the body.
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice desk = s.device();
    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const proto::DeviceInfo info = info_of("desk");
    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *desk.endpoint, admin_key, info));
    proto::control_request::ChangeSettings reports_on;
    reports_on.reports = true;
    CO_ASSERT_TRUE(
        co_await send_settings(real_clock(), *desk.endpoint, s.control_id(), control_answer_wait, reports_on));

    HalvesSettings quick;
    // A short sampling interval keeps the wait in the loop below short.
    quick.sampling = std::chrono::milliseconds(50);
    auto registry = std::make_shared<HalvesRegistry>(ex, quick);
    // Filled by start_watch, because the registry must track the very connection that the watch
    // runs on.
    std::shared_ptr<p2p::Connection> conn;
    auto watch = co_await start_watch(desk, s.control_id(), registry, &conn);
    CO_ASSERT_TRUE(watch);
    // The id returned here is what the stored halves are searched for.
    const auto id = track_connection_as(*registry, conn, proto::other_end::Control{});

    // The control server keeps it among the network's halves.
    bool mapped = false;
    const auto until = real_clock().steady_now() + quorvel::testing::hang_guard;
    while (!mapped && real_clock().steady_now() < until) {
      {
        // The inner block gives the store back before the sleep, since the server needs it to
        // record the half while this task waits.
        auto locked = s.server().lock_store();
        auto halves = store::store_list_halves(locked, s.network);
        CO_ASSERT_TRUE(halves);
        // A stored connection counts only if it has the tracked id, one side has reported it, and
        // that side calls it open; the presence of from_a is tested before it is read.
        for (const auto& c : *halves)
          if (c.connection == id && c.from_a && c.from_a->half.state == proto::HalfState::Open) mapped = true;
      }
      if (!mapped) co_await p2p::testing::sleep_ms(20);
    }
    EXPECT_TRUE(mapped);
    close_with_bye(watch->holder);
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
