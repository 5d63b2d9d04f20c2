// The watch's event step: states, refreshes, report requests and the ends
// of the stream, on a channel the test fills and on a real control server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "control/world/world.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/watch.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {
namespace {

using quorvel::testing::info_of;
using quorvel::testing::WorldDevice;
using quorvel::testing::World;
namespace we = proto::watch_event;

proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

proto::Device device_named(std::uint8_t n, std::string name) {
  proto::Device d;
  d.id = id_of(n);
  d.name = std::move(name);
  d.access = proto::Permissions{proto::Permissions::all};
  return d;
}

proto::Half half_to(std::uint64_t connection, proto::OtherEnd other) {
  proto::Half h;
  h.connection = connection;
  h.other = std::move(other);
  return h;
}

std::vector<std::uint64_t> due_connections(HalfRegistry& registry) {
  std::vector<std::uint64_t> out;
  while (auto h = registry.take_due()) out.push_back(h->connection);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WatchEvent, StatesRefreshesReportRequestsAndTheEnds) {
  quorvel::testing::run([](auto) -> Task<void> {
    WatchContext ctx;
    ctx.device = id_of(1);
    ctx.halves = std::make_shared<HalfRegistry>();
    auto& halves = *ctx.halves;
    const auto writer = halves.new_writer();
    halves.set_writer(writer, true);
    halves.update(half_to(1, proto::other_end::Device{id_of(7)}));
    halves.update(half_to(2, proto::other_end::Device{id_of(8)}));
    halves.update(half_to(3, proto::other_end::Control{}));
    EXPECT_EQ(due_connections(halves), (std::vector<std::uint64_t>{1, 2, 3}));

    // A refresh before the first state gives nothing: the state comes first.
    ctx.refresh->raise();
    we::Snapshot state;
    state.network = "office";
    state.device = device_named(1, "desk");
    state.devices = {device_named(1, "desk"), device_named(2, "nas")};
    state.reports = proto::Reports{true, false};
    CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(proto::WatchEvent(state))) == TrySend::sent);
    auto first = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(first && std::holds_alternative<we::Snapshot>(*first));
    EXPECT_EQ(std::get<we::Snapshot>(*first), state);
    EXPECT_EQ(ctx.reports.get(), state.reports);

    // A refresh gives the last state again although nothing new came.
    ctx.refresh->raise();
    auto again = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(again && std::holds_alternative<we::Snapshot>(*again));
    EXPECT_EQ(std::get<we::Snapshot>(*again), state);

    struct Ask {
      std::optional<proto::OtherEnd> other;
      std::vector<std::uint64_t> due;
    };
    const std::vector<Ask> asks = {
        {proto::OtherEnd{proto::other_end::Device{id_of(7)}}, {1}},
        {proto::OtherEnd{proto::other_end::Control{}}, {3}},
        {std::nullopt, {1, 2, 3}},
    };
    for (const auto& a : asks) {
      const proto::WatchEvent ask = we::ReportConnections{a.other};
      CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(ask)) == TrySend::sent);
      auto passed = co_await next_watch_event(ctx);
      CO_ASSERT_TRUE(passed && *passed == ask);
      EXPECT_EQ(due_connections(halves), a.due);
    }

    const proto::WatchEvent gone = we::Gone{};
    CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(gone)) == TrySend::sent);
    auto passed = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(passed && *passed == gone);

    CO_ASSERT_TRUE(ctx.items.try_send(ControlStreamItem(fail("stream i/o: reset"))) == TrySend::sent);
    auto failed = co_await next_watch_event(ctx);
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "watch stream: stream i/o: reset");
    ctx.items.close();
    auto ended = co_await next_watch_event(ctx);
    CO_ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "watch stream ended");
  });
}

TEST(WatchEvent, SignedRulesNotYetVerifiedShowEveryDevicePending) {
  auto keeper = rules::shared_keeper(id_of(1), id_of(0x61), std::nullopt);
  proto::TicketTrust trust;
  trust.network = id_of(0x61);
  trust.number = 3;
  ASSERT_TRUE(rules::keeper_join(*keeper, "office", trust, std::nullopt));

  we::Snapshot state;
  state.device = device_named(1, "desk");
  state.devices = {device_named(1, "desk"), device_named(2, "nas")};
  const auto shown = processed_state(state, keeper.get(), id_of(1));
  ASSERT_EQ(shown.devices.size(), 2u);
  for (const auto& d : shown.devices) {
    EXPECT_EQ(d.status, proto::DeviceStatus::Pending) << d.name;
    EXPECT_EQ(d.access, proto::Permissions{}) << d.name;
  }
  EXPECT_EQ(shown.device.status, proto::DeviceStatus::Pending);
  // A record of another id is not this device's: the state's own stays.
  EXPECT_EQ(processed_state(state, keeper.get(), id_of(9)).device, state.device);
  // Without signed rules the state is shown as sent.
  EXPECT_EQ(processed_state(state, nullptr, id_of(1)), state);
}

TEST(HalfReporting, TrackingIsOnWhileSomeWriterReports) {
  HalfRegistry registry;
  const auto a = registry.new_writer(), b = registry.new_writer(), c = registry.new_writer();
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool switched;
    bool tracking;
  };
  const std::vector<Step> steps = {
      {"a lone writer off", [&] { return set_half_reporting(registry, c, false); }, false, false},
      {"first on", [&] { return set_half_reporting(registry, a, true); }, true, true},
      {"second on", [&] { return set_half_reporting(registry, b, true); }, false, true},
      {"same value again", [&] { return set_half_reporting(registry, b, true); }, false, true},
      {"one of two off", [&] { return set_half_reporting(registry, a, false); }, false, true},
      {"the other dropped", [&] { return end_half_reporting(registry, b); }, true, false},
      {"an absent one dropped", [&] { return end_half_reporting(registry, b); }, false, false},
  };
  for (const auto& s : steps) {
    if (s.tracking) registry.update(half_to(5, proto::other_end::Control{}));
    EXPECT_EQ(s.act(), s.switched) << s.what;
    EXPECT_EQ(registry.reporting(), s.tracking) << s.what;
  }
  // Tracking off left nothing behind.
  set_half_reporting(registry, a, true);
  EXPECT_FALSE(registry.take_due());
}

// The watch as the network link keeps it: its own connection, the Watch
// request on a stream of its own, the reader beside it. The sending half
// stays open for the stream's life.
struct OpenWatch {
  std::unique_ptr<WatchContext> ctx;
  std::unique_ptr<p2p::QuicSendStream> send;
};

Task<Result<OpenWatch>> open_watch(boost::asio::any_io_executor ex, WorldDevice& device,
                                   const proto::EndpointId& control) {
  auto conn = co_await connect_control(real_clock(), *device.endpoint, control, control_answer_wait);
  if (!conn) co_return fail(std::move(conn).error());
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  OpenWatch out;
  out.ctx = std::make_unique<WatchContext>();
  out.ctx->connection = *conn;
  out.ctx->device = device.endpoint->id();
  proto::ControlRequest request{proto::control_protocol_version, proto::control_request::Watch{info_of("desk")}};
  const auto body = proto::encode_control_request(request);
  auto sent = co_await proto::write_frame(*stream->send, body);
  if (!sent) co_return fail(sent.error().to_error());
  auto reader = control_stream_reader(std::move(stream->recv), out.ctx->items);
  boost::asio::co_spawn(ex, std::move(reader), boost::asio::detached);
  out.send = std::move(stream->send);
  co_return std::move(out);
}

TEST(WatchEvent, AWatchSeesASecondDeviceJoinAndNamesTheCloseReason) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice desk = s.device(), laptop = s.device();
    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const auto member_key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *desk.endpoint, admin_key, info_of("desk")));

    auto opened = co_await open_watch(ex, desk, s.control_id());
    CO_ASSERT_TRUE(opened);
    WatchContext& ctx = *opened->ctx;
    auto first = co_await next_watch_event(ctx);
    CO_ASSERT_TRUE(first && std::holds_alternative<we::Snapshot>(*first));

    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *laptop.endpoint, member_key, info_of("laptop")));
    bool seen = false;
    while (!seen) {
      auto event = co_await next_watch_event(ctx);
      CO_ASSERT_TRUE(event);
      if (auto* state = std::get_if<we::Snapshot>(&*event)) seen = quorvel::testing::find_named(state->devices, "laptop");
    }

    ctx.connection->close(0, "leaving");
    for (;;) {
      auto event = co_await next_watch_event(ctx);
      if (event) continue;
      EXPECT_EQ(event.error().text().rfind("control plane closed the connection: ", 0), 0u) << event.error().text();
      EXPECT_NE(event.error().text().find("leaving"), std::string::npos) << event.error().text();
      break;
    }
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
