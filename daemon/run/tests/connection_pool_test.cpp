// The daemon's pool of connections, `quorveld run` as a process against the
// test world: a few devices that hold connections, idle or busy, leave every
// other device its share of the machine, and more devices than places leave
// a newcomer a place.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/tests/temp_dir.hpp"
#include "daemon/run/connections.hpp"
#include "daemon/run/tests/served_machine.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
namespace rq = proto::agent_request;
namespace aa = proto::agent_answer;

constexpr std::string_view plain_agent = "quorvel/agent/4";
const std::string too_many = "closed by peer: too many connections (code 429)";

// A connection that pings every 5 s, so that the machine keeps it however
// long a loaded test takes; with `window` the machine may send at most that
// far ahead of what is read on each stream.
Task<Result<std::shared_ptr<p2p::Connection>>> connect_kept(p2p::Endpoint& from, const proto::EndpointId& machine,
                                                             std::optional<std::uint64_t> window = {}) {
  p2p::ConnectOptions options;
  options.stream_window_bytes = window;
  auto conn = co_await from.connect(machine, std::string(plain_agent), options);
  if (conn) (*conn)->set_keep_alive(std::chrono::seconds(5));
  co_return conn;
}

// A request whose answer is not waited for: its stream stays open while
// the machine works on it.
Task<Result<p2p::QuicBiStream>> send_request(p2p::Connection& conn, proto::AgentRequest request) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  proto::AgentRequestFrame frame{proto::agent_protocol_version, std::move(request)};
  auto sent = co_await proto::send_frame(*stream->send, frame);
  if (!sent) co_return fail(sent.error().to_error());
  co_return std::move(*stream);
}

// Devices of the world in the order of their keys, as the pool looks through its shares.
std::vector<WorldDevice> devices_in_key_order(World& world, int n) {
  std::vector<WorldDevice> devices;
  for (int i = 0; i < n; ++i) devices.push_back(world.device());
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.id() < b.id(); });
  return devices;
}

proto::AgentRequest shell_request() { return proto::agent_request::Shell{80, 24, std::nullopt, std::nullopt}; }

// Connections of one device, opened one after the other; how many the
// machine let in and how many it closed with 429 at once or later.
struct Flood {
  std::vector<std::shared_ptr<p2p::Connection>> open;
  std::size_t busy_refusals() const {
    return static_cast<std::size_t>(std::count_if(open.begin(), open.end(), [](const auto& c) {
      const auto why = c->close_reason();
      return why && why->text() == too_many;
    }));
  }
  std::size_t alive() const {
    return static_cast<std::size_t>(
        std::count_if(open.begin(), open.end(), [](const auto& c) { return !c->close_reason(); }));
  }
};

// Three devices open 256 connections and hold them idle: the pool shares
// its places by device, so the third takes places of the first two until
// each holds 80, and the 16 kept places let a device that holds none in at
// once; an idle place of the fullest share makes room for a device that
// holds one before a busy one does, and a device whose share is as full as
// any other's is refused with 429. What counts is that the admin's shell
// opens, not how soon: a loaded machine takes its time.
TEST(QuorveldRun, IdleConnectionsOfAFewDevicesDoNotShutTheMachineForAnother) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    std::vector<WorldDevice> flooders = devices_in_key_order(world, 3);
    WorldDevice admin = world.device();
    const std::vector<proto::EndpointId> peers{admin.id(), flooders[0].id(), flooders[1].id(), flooders[2].id()};
    auto machine = co_await serve_trusting(world, peers);

    std::vector<Flood> floods(flooders.size());
    std::optional<OpenedRequest> busy;
    for (std::size_t d = 0; d < flooders.size(); ++d) {
      for (int i = 0; i < (d == 0 ? 86 : 85); ++i) {
        auto conn = co_await connect_kept(*flooders[d].endpoint, machine.id());
        if (!conn) ADD_FAILURE() << "device " << d << " connection " << i << ": " << conn.error().text();
        CO_ASSERT_TRUE(conn.has_value());
        floods[d].open.push_back(*conn);
      }
      if (d == 0) {
        // The first device's oldest connection is busy: a shell runs on it.
        busy = co_await open_request(*floods[0].open.front(), shell_request());
        CO_ASSERT_TRUE(std::holds_alternative<proto::agent_answer::ShellStarted>(busy->answer));
      }
      // Once its last one answers, the machine has placed them all.
      if (d < 2) (void)co_await ask_agent(*floods[d].open.back(), proto::agent_request::Info{});
    }
    const auto shares = [&] {
      return std::vector<std::size_t>{floods[0].alive(), floods[1].alive(), floods[2].alive()};
    };
    EXPECT_TRUE(co_await eventually([&] { return shares() == std::vector<std::size_t>{80, 80, 80}; }))
        << shares()[0] << " " << shares()[1] << " " << shares()[2];
    // 11 taken from the first two for the third; its last 5 refused.
    EXPECT_EQ(floods[0].busy_refusals() + floods[1].busy_refusals(), 11u);
    EXPECT_EQ(floods[2].busy_refusals(), 5u);

    // The admin's shell, on a connection of its own.
    auto first = co_await connect_kept(*admin.endpoint, machine.id());
    if (!first) ADD_FAILURE() << first.error().text();
    CO_ASSERT_TRUE(first.has_value());
    auto shell = co_await request_on_new_stream(**first, shell_request(), false);
    if (!shell) ADD_FAILURE() << "the admin's shell beside the idle connections: " << shell.error().text() << "; "
                              << machine.fate();
    CO_ASSERT_TRUE(shell.has_value());
    EXPECT_TRUE(std::holds_alternative<proto::agent_answer::ShellStarted>(shell->answer));

    // Its second connection takes the place of the fullest share's oldest
    // idle one: the first device's, not the one with the shell.
    const auto oldest_idle = std::find_if(floods[0].open.begin() + 1, floods[0].open.end(),
                                          [](const auto& c) { return !c->close_reason(); });
    CO_ASSERT_TRUE(oldest_idle != floods[0].open.end());
    const auto victim = *oldest_idle;
    auto second = co_await connect_kept(*admin.endpoint, machine.id());
    if (!second) ADD_FAILURE() << second.error().text();
    CO_ASSERT_TRUE(second.has_value());
    auto info = co_await ask_agent(**second, proto::agent_request::Info{});
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().text());
    EXPECT_TRUE(co_await eventually([&] { return victim->close_reason().has_value(); }));
    EXPECT_FALSE(floods[0].open.front()->close_reason()) << "the busy one stays";
    EXPECT_EQ(floods[0].alive(), 79u);

    // A device whose share is the fullest gets no place of another's.
    EXPECT_EQ(co_await refusal_of(*flooders[1].endpoint, machine.id(), std::string(plain_agent)), too_many);
    for (auto& flood : floods)
      for (auto& c : flood.open) c->close(0, "done");
    (*first)->close(0, "done");
    (*second)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// Three members hold 240 connections (82, 79 and 79), all busy: on each of
// the first member's, it asked for a Download of a large file on a stream
// window of 1 KiB that it never reads; the 16 that the machine sends (its
// transfers at once) stall, and on each of the others, answered "busy", a
// command runs, as on each of the other members' connections. The admin still
// gets what a page and a shell need, and more: each new connection of its
// own takes a place of the fullest share, a stalled one first, until the
// shares are even; then neither it nor a member whose share is as full as
// any other's gets one.
TEST(QuorveldRun, BusyConnectionsOfAFewDevicesDoNotShutTheMachineForAnother) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    std::vector<WorldDevice> members = devices_in_key_order(world, 3);
    WorldDevice admin = world.device();
    quorvel::testing::TempDir folder;
    // More than the machine's send buffer and the window hold.
    const std::filesystem::path big = folder.path() / "big.bin";
    std::ofstream(big).close();
    std::filesystem::resize_file(big, 32 << 20);
    // The transfers stay stalled however long a loaded test takes.
    const std::vector<proto::EndpointId> peers{admin.id(), members[0].id(), members[1].id(), members[2].id()};
    const std::vector<std::string> run_args{"--transfer-idle", "600"};
    auto machine = co_await serve_trusting(world, peers, run_args);

    const std::vector<std::size_t> counts{82, 79, 79};
    std::vector<Flood> floods(members.size());
    for (std::size_t d = 0; d < members.size(); ++d) {
      for (std::size_t i = 0; i < counts[d]; ++i) {
        auto conn = co_await connect_kept(*members[d].endpoint, machine.id(), 1024);
        if (!conn) ADD_FAILURE() << "member " << d << " connection " << i << ": " << conn.error().text();
        CO_ASSERT_TRUE(conn.has_value());
        floods[d].open.push_back(*conn);
      }
    }
    // The first member's newest 16 get the transfers; every later download
    // is answered "busy", and its connection runs a command instead.
    constexpr std::size_t first_sending = 66;
    std::vector<std::shared_ptr<p2p::Connection>> order(floods[0].open.begin() + first_sending, floods[0].open.end());
    order.insert(order.end(), floods[0].open.begin(), floods[0].open.begin() + first_sending);
    for (std::size_t d = 1; d < floods.size(); ++d) order.insert(order.end(), floods[d].open.begin(), floods[d].open.end());
    std::vector<OpenedRequest> downloads;
    std::vector<p2p::QuicBiStream> commands;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& conn = order[i];
      if (i < floods[0].open.size()) {
        proto::AgentRequest download = rq::Download{big.string(), 0};
        auto opened = co_await request_on_new_stream(*conn, std::move(download), false);
        if (!opened) ADD_FAILURE() << "a member's download: " << opened.error().text() << "; " << machine.fate();
        CO_ASSERT_TRUE(opened.has_value());
        if (std::holds_alternative<aa::DownloadReady>(opened->answer)) {
          downloads.push_back(std::move(*opened));
          continue;
        }
      }
      proto::AgentRequest command = rq::Exec{{"sleep", "600"}, std::nullopt, 600'000, 0};
      auto running = co_await send_request(*conn, std::move(command));
      if (!running) ADD_FAILURE() << "a member's command: " << running.error().text() << "; " << machine.fate();
      CO_ASSERT_TRUE(running.has_value());
      commands.push_back(std::move(*running));
    }
    CO_ASSERT_EQ(downloads.size(), 16u);
    // The stalled ones count as stalled from now on.
    co_await sleep_ms(std::chrono::duration_cast<std::chrono::milliseconds>(stalled_stream_limit).count() + 1000);

    // A shell and a page: the shell takes a kept place, the page's
    // connection the place of the fullest share's oldest stalled one.
    auto shell_conn = co_await connect_kept(*admin.endpoint, machine.id());
    CO_ASSERT_TRUE(shell_conn.has_value());
    auto shell = co_await request_on_new_stream(**shell_conn, shell_request(), false);
    if (!shell) ADD_FAILURE() << "the admin's shell beside the busy connections: " << shell.error().text();
    CO_ASSERT_TRUE(shell.has_value());
    EXPECT_TRUE(std::holds_alternative<aa::ShellStarted>(shell->answer));
    auto page = co_await connect_kept(*admin.endpoint, machine.id());
    CO_ASSERT_TRUE(page.has_value());
    proto::AgentRequest listing = rq::List{folder.path().string()};
    auto listed = co_await ask_agent(**page, std::move(listing));
    if (!listed) ADD_FAILURE() << "the admin's page beside the busy connections: " << listed.error().text();
    CO_ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(std::holds_alternative<aa::List>(*listed));
    EXPECT_TRUE(co_await eventually([&] { return floods[0].open[first_sending]->close_reason().has_value(); }));
    EXPECT_EQ(floods[0].open[first_sending]->close_reason().value_or(p2p::CloseReason{}).text(), too_many);
    EXPECT_FALSE(floods[0].open.front()->close_reason()) << "the oldest, busy, goes after the stalled ones";
    // A second shell.
    auto second_conn = co_await connect_kept(*admin.endpoint, machine.id());
    CO_ASSERT_TRUE(second_conn.has_value());
    auto second = co_await request_on_new_stream(**second_conn, shell_request(), false);
    if (!second) ADD_FAILURE() << "the admin's second shell: " << second.error().text();
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<aa::ShellStarted>(second->answer));

    // Then as many as an even share: 241 places taken, the admin's 60 of
    // them beside 61, 60 and 60 of the members, busy or not.
    std::vector<std::shared_ptr<p2p::Connection>> admins{*shell_conn, *page, *second_conn};
    std::string refused;
    while (admins.size() <= max_peer_connections) {
      auto conn = co_await connect_kept(*admin.endpoint, machine.id());
      CO_ASSERT_TRUE(conn.has_value());
      auto info = co_await ask_agent(**conn, rq::Info{});
      if (!info) {
        const auto why = co_await closed_within(**conn);
        refused = why ? why->text() : info.error().text();
        break;
      }
      admins.push_back(*conn);
    }
    EXPECT_EQ(refused, too_many);
    EXPECT_EQ(admins.size(), 60u);
    const auto alive = [&] {
      std::vector<std::size_t> shares;
      for (const auto& f : floods) shares.push_back(f.alive());
      std::sort(shares.begin(), shares.end());
      return shares;
    };
    EXPECT_TRUE(co_await eventually([&] { return alive() == std::vector<std::size_t>{60, 60, 61}; }))
        << alive()[0] << " " << alive()[1] << " " << alive()[2];
    EXPECT_EQ(co_await refusal_of(*members[1].endpoint, machine.id(), std::string(plain_agent)), too_many);
    for (const auto& c : admins) EXPECT_FALSE(c->close_reason()) << "the admin's connections stay";

    for (auto& flood : floods)
      for (auto& c : flood.open) c->close(0, "done");
    for (auto& c : admins) c->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// More devices than places, each with one idle connection, as a crowd of
// people's apps left open: every newcomer still gets in, in the place of the
// oldest idle connection (closed with 429), and so does the admin's page.
TEST(QuorveldRun, MoreDevicesThanPlacesEachHoldingOneIdleConnectionStillLetANewcomerIn) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    constexpr std::size_t crowd_size = max_connections + 44;
    std::vector<WorldDevice> crowd;
    for (std::size_t i = 0; i < crowd_size; ++i) crowd.push_back(world.device());
    WorldDevice admin = world.device();
    std::vector<proto::EndpointId> peers{admin.id()};
    for (const auto& d : crowd) peers.push_back(d.id());
    auto machine = co_await serve_trusting(world, peers);

    std::vector<std::shared_ptr<p2p::Connection>> held;
    for (std::size_t i = 0; i < crowd_size; ++i) {
      auto conn = co_await connect_kept(*crowd[i].endpoint, machine.id());
      if (!conn) ADD_FAILURE() << "device " << i << ": " << conn.error().text();
      CO_ASSERT_TRUE(conn.has_value());
      held.push_back(*conn);
      // Once it answers, the machine has placed it (or refused it).
      (void)co_await ask_agent(**conn, rq::Info{});
    }
    const auto closed_busy = [&](std::size_t from, std::size_t to) {
      return static_cast<std::size_t>(std::count_if(held.begin() + from, held.begin() + to, [](const auto& c) {
        const auto why = c->close_reason();
        return why && why->text() == too_many;
      }));
    };
    const std::size_t late = crowd_size - max_connections;
    EXPECT_TRUE(co_await eventually([&] { return closed_busy(0, late) == late; }))
        << closed_busy(0, late) << " of the oldest " << late << " closed";
    EXPECT_EQ(closed_busy(late, crowd_size), 0u) << "the newcomers were refused";

    // The admin's page, a device that held none, beside them.
    auto page = co_await connect_kept(*admin.endpoint, machine.id());
    CO_ASSERT_TRUE(page.has_value());
    auto info = co_await ask_agent(**page, rq::Info{});
    EXPECT_TRUE(info.has_value()) << "the admin's page beside the idle connections: "
                                  << (info ? "" : info.error().text());
    EXPECT_TRUE(co_await eventually([&] { return held[late]->close_reason().has_value(); }))
        << "the oldest idle place made room";

    for (auto& c : held) c->close(0, "done");
    (*page)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
