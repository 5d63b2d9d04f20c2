// What devices report on their watch streams.

#include <gtest/gtest.h>

#include "control/server/reports.hpp"
#include "control/world/control_watch.hpp"
#include "control/store/connection_map.hpp"

namespace quorvel::server {
namespace {

using namespace quorvel::testing;

// kept_addrs goes through each list in order, leaves out what fails its checks and stops at a cap,
// so a test list needs bad entries between good ones to show that a bad one takes no place.
TEST(ReportedAddresses, KeepTheFirstCleanRelaysAndRealSocketAddresses) {
  proto::DeviceAddrs reported;
  // The text of 257 characters and the relay with a line break drop out without using up a place.
  // So r1, r3, r4 and r5 fill the four places, and r6 is cut off although it is well formed.
  reported.relays = {"https://r1", std::string(257, 'x'), "https://r2\n", "https://r3", "https://r4",
                     "https://r5", "https://r6"};
  // A host name goes, and so does an address without a port. Loopback with port 0 stays: the check
  // is on the form of an address, not on whether anyone can reach it.
  reported.direct = {"192.0.2.1:7842", "host.example:7842", "[2001:db8::1]:7842", "192.0.2.1", "[::1]:0"};
  const auto kept = kept_addrs(reported);
  EXPECT_EQ(kept.relays, (std::vector<std::string>{"https://r1", "https://r3", "https://r4", "https://r5"}));
  EXPECT_EQ(kept.direct, (std::vector<std::string>{"192.0.2.1:7842", "[2001:db8::1]:7842", "[::1]:0"}));

  proto::DeviceAddrs many;
  // All 40 are well formed and differ in their last number, so only the cap of 32 can shorten the
  // list.
  for (int i = 0; i < 40; ++i) many.direct.push_back("10.0.0." + std::to_string(i) + ":1");
  EXPECT_EQ(kept_addrs(many).direct.size(), 32u);
}

// Sends a raw frame on a watch stream.
Task<Result<void>> send_raw(ControlWatch& watch, const std::vector<std::uint8_t>& body) {
  // Skips the encoding that report() would do, so that a test can choose the body's exact length.
  co_return co_await mesh::send_locked(*watch.send, body);
}

// One pair of watches serves all three parts, so their order matters: the audit report comes last
// because it ends the admin's watch, which the first part reads from.
TEST(WatchReports, AddressesShowInOtherViewsAndLimitsEndOrDrop) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice admin = s.device(), nas = s.device();
    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const auto machine_key = s.ticket(proto::DeviceKind::Agent, proto::Role::Member);
    const auto desk = info_of("desk"), nas_info = info_of("nas");
    // ControlWatch::open is handed the device and no ticket, so each device has to carry its own
    // before its watch opens.
    admin.ticket = admin_key;
    nas.ticket = machine_key;
    auto a = co_await mesh::ticket_join(real_clock(), *admin.endpoint, admin_key, desk);
    CO_ASSERT_TRUE(a);
    auto m = co_await mesh::ticket_join(real_clock(), *nas.endpoint, machine_key, nas_info);
    CO_ASSERT_TRUE(m);
    auto admin_watch = co_await ControlWatch::open(ex, admin, desk);
    CO_ASSERT_TRUE(admin_watch);
    auto nas_watch = co_await ControlWatch::open(ex, nas, nas_info);
    CO_ASSERT_TRUE(nas_watch);

    // The machine's addresses reach the admin's view.
    proto::DeviceAddrs addrs{{"https://relay.example"}, {"192.0.2.9:7842"}};
    proto::StreamReport report = proto::stream_report::Addresses{addrs};
    auto sent = co_await nas_watch->report(report);
    CO_ASSERT_TRUE(sent);
    // Compares the whole direct list, so an extra address would fail too. The online check makes
    // sure the view is of a nas whose watch is open.
    const auto has_addrs = [](const auto& st) {
      auto* d = find_named(st.devices, "nas");
      return d && d->online && d->addrs.direct == std::vector<std::string>{"192.0.2.9:7842"};
    };
    // The admin's first states may be from before the report, hence the wait for one that matches.
    auto seen = co_await admin_watch->until(has_addrs);
    CO_ASSERT_TRUE(seen);

    // A half of 4,097 bytes is dropped; one that fits is kept.
    proto::Half half;
    half.connection = 7;
    half.other = proto::other_end::Control{};
    auto body = proto::encode_body(proto::StreamReport(proto::stream_report::Half{half}));
    auto big = body;
    // Pads the valid half with zero bytes to one byte over 4,096, so the frame still begins like a
    // real report.
    big.resize(4097);
    // The result tells only that the frame was sent, not what the server did with it. That the
    // next half gets stored shows that the watch outlived the big one.
    auto dropped = co_await send_raw(*nas_watch, big);
    CO_ASSERT_TRUE(dropped);
    auto kept = co_await send_raw(*nas_watch, body);
    CO_ASSERT_TRUE(kept);
    bool stored = false;
    // A report gets no answer, so the test polls the store: at most 2,000 tries, 5 ms apart, about
    // 10 seconds.
    for (int tries = 0; tries < 2000 && !stored; ++tries) {
      {
        // The lock ends with this block, before the sleep; held across it, it would keep the
        // server from storing the half the loop waits for.
        auto locked = s.server().lock_store();
        auto halves = store::store_list_halves(locked, s.network);
        stored = halves && !halves->empty();
      }
      if (!stored) co_await s.server().clock().sleep(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(stored);

    // A person's device that ships audit records ends its watch.
    proto::StreamReport audit = proto::stream_report::AuditRecords{};
    auto shipped = co_await admin_watch->report(audit);
    CO_ASSERT_TRUE(shipped);
    // Events sent before the end may still arrive, so they are read and dropped until next()
    // fails.
    for (;;) {
      auto event = co_await admin_watch->next();
      if (!event) break;
    }
    co_await s.stop();
  });
}

// Report now through a real watch: a device that never handed in a half is
// too old to ask, one that did is told on its watch, and the halves it left
// open are of unknown state once its watch ends.
TEST(WatchReports, ReportNowReachesTheWatchThatReportsAndItsOpenHalvesOutliveIt) {
  // The same question is put at four moments and gets Offline, TooOld, Sent and Offline again;
  // only the state of nas's watch and its reports changes in between.
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice admin = s.device(), nas = s.device();
    admin.ticket = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    nas.ticket = s.ticket(proto::DeviceKind::Agent, proto::Role::Member);
    const auto nas_info = info_of("nas");
    auto a = co_await mesh::ticket_join(real_clock(), *admin.endpoint, admin.ticket, info_of("desk"));
    CO_ASSERT_TRUE(a);
    auto m = co_await mesh::ticket_join(real_clock(), *nas.endpoint, nas.ticket, nas_info);
    CO_ASSERT_TRUE(m);
    const proto::OtherEnd control = proto::other_end::Control{};
    // nas has joined but has no watch open: joining alone does not make a device one that can be
    // asked.
    EXPECT_EQ(ask_device_report_now(s.server(), nas.endpoint->id(), control), proto::AskResult::Offline);

    auto watch = co_await ControlWatch::open(ex, nas, nas_info);
    CO_ASSERT_TRUE(watch);
    auto first = co_await watch->next();  // the watch is registered once it sends
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(ask_device_report_now(s.server(), nas.endpoint->id(), control), proto::AskResult::TooOld);

    proto::Half half;
    half.connection = 7;
    // The half is about the admin's device, while the questions are about the control plane. A
    // device that handed in a half about one end can thus be asked about another.
    half.other = proto::other_end::Device{admin.endpoint->id()};
    proto::StreamReport report = proto::stream_report::Half{half};
    auto sent = co_await watch->report(std::move(report));
    CO_ASSERT_TRUE(sent);
    // Takes the lock for one read and lets it go on return, so the loops below never sleep while
    // holding it.
    auto halves_now = [&] {
      auto locked = s.server().lock_store();
      return must(store::store_list_halves(locked, s.network));
    };
    // Waits at most 6,000 times 10 ms, a minute. If the half never comes, the loop just ends and
    // the size check below fails.
    for (int tries = 0; tries < 6000 && halves_now().empty(); ++tries)
      co_await s.server().clock().sleep(std::chrono::milliseconds(10));
    CO_ASSERT_EQ(halves_now().size(), 1u);
    EXPECT_EQ(ask_device_report_now(s.server(), nas.endpoint->id(), control), proto::AskResult::Sent);
    // Other events may come before the question, so they are skipped; the one that counts must
    // carry the very end that was asked about.
    for (;;) {
      auto event = co_await watch->next();
      CO_ASSERT_TRUE(event);
      if (const auto* asked = std::get_if<proto::watch_event::ReportConnections>(&*event)) {
        EXPECT_EQ(asked->other, std::optional<proto::OtherEnd>(control));
        break;
      }
    }

    watch->end();
    auto unknown = [&] {
      const auto halves = halves_now();
      if (halves.empty()) return false;
      // Only nas handed in its side of the connection. The test does not rely on which of the two
      // sides the store keeps it as.
      const auto& kept = halves[0].from_a ? halves[0].from_a : halves[0].from_b;
      return kept && kept->unknown_since_ms.has_value();
    };
    // The server notices the end of the watch in its own time, so the mark is waited for before
    // the last question is asked.
    for (int tries = 0; tries < 6000 && !unknown(); ++tries)
      co_await s.server().clock().sleep(std::chrono::milliseconds(10));
    EXPECT_TRUE(unknown());
    EXPECT_EQ(ask_device_report_now(s.server(), nas.endpoint->id(), control), proto::AskResult::Offline);
    co_await s.stop();
  });
}

// Asks gathers ends until take() hands them over and empties it. Past max_asked_ends it stops
// listing ends and keeps a single nullopt, which stands for every connection.
TEST(ReportAsks, SixteenEndsWaitThenEveryConnection) {
  Asks asks;
  // Fills all bytes of the id with n, so different numbers give different ends and the same number
  // gives an equal one.
  auto end_of = [](std::uint8_t n) {
    EndpointId id{};
    id.fill(n);
    return std::optional<proto::OtherEnd>(proto::other_end::Device{id});
  };
  for (std::uint8_t i = 0; i < max_asked_ends; ++i) asks.ask(end_of(i));
  asks.ask(end_of(0));  // already there: nothing changes
  auto sixteen = asks.take();
  EXPECT_EQ(sixteen.size(), max_asked_ends);
  EXPECT_EQ(sixteen.front(), end_of(0));
  EXPECT_TRUE(asks.take().empty());

  // Counts up to and including max_asked_ends, which makes one end too many.
  for (std::uint8_t i = 0; i <= max_asked_ends; ++i) asks.ask(end_of(i));
  EXPECT_EQ(asks.take(), std::vector<std::optional<proto::OtherEnd>>{std::nullopt}) << "the 17th replaced the set";
  // nullopt pushes out the end that was there before it, and the end asked for after it is not
  // added, so one entry is left.
  asks.ask(end_of(1));
  asks.ask(std::nullopt);
  asks.ask(end_of(2));
  EXPECT_EQ(asks.take(), std::vector<std::optional<proto::OtherEnd>>{std::nullopt}) << "every connection stays";
}

}  // namespace
}  // namespace quorvel::server
