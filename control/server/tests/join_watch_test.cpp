// Devices join a real control server over loopback and keep watches on it.

#include <gtest/gtest.h>

#include "control/server/watch_costs.hpp"
#include "control/store/rules.hpp"
#include "control/world/control_watch.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/next_version.hpp"
#include "proto/frame.hpp"

namespace quorvel::server {
namespace {

using namespace quorvel::testing;
namespace rq = proto::control_request;
namespace ans = proto::control_answer;

Task<mesh::SignInResult<mesh::Joined>> join(WorldDevice& device, const proto::JoinTicket& ticket,
                                                const std::string& host) {
  device.ticket = ticket;
  auto info = info_of(host);
  co_return co_await mesh::ticket_join(real_clock(), *device.endpoint, ticket, std::move(info));
}

bool online(const proto::watch_event::Snapshot& s, std::string_view name) {
  auto* d = find_named(s.devices, name);
  return d && d->online;
}

TEST(ControlServer, DeviceJoinsWithKeyAndItsWatchShowsASecondDeviceComeAndGo) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice admin = s.device(), laptop = s.device();

    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const std::string desk = "desk", laptop_name = "laptop";
    auto joined = co_await join(admin, admin_key, desk);
    CO_ASSERT_TRUE(joined);
    EXPECT_EQ(joined->network, s.network);
    EXPECT_EQ(joined->device.name, "desk");
    EXPECT_EQ(joined->device.id, admin.endpoint->id());
    EXPECT_EQ(joined->device.role, proto::Role::Admin);

    const proto::ControlRequestKind whoami = rq::Whoami{};
    auto me = co_await admin.ask(whoami);
    CO_ASSERT_TRUE(me && std::holds_alternative<ans::Me>(*me));
    EXPECT_EQ(std::get<ans::Me>(*me).device.name, "desk");

    const auto desk_info = info_of(desk), laptop_info = info_of(laptop_name);
    auto watch = co_await ControlWatch::open(ex, admin, desk_info);
    CO_ASSERT_TRUE(watch);
    const auto desk_online = [](const auto& st) { return online(st, "desk"); };
    auto first = co_await watch->until(desk_online);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->network, "office");
    EXPECT_TRUE(first->device.online);
    EXPECT_EQ(first->devices.size(), 1u);
    EXPECT_TRUE(first->policy.empty());  // a person's device gets no run-as data

    // A second device joins: the first one's watch shows it, then shows it
    // online while it watches, offline when its watch ends.
    const auto member_key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    auto second = co_await join(laptop, member_key, laptop_name);
    CO_ASSERT_TRUE(second);
    const auto has_laptop = [](const auto& st) { return find_named(st.devices, "laptop") != nullptr; };
    auto with_laptop = co_await watch->until(has_laptop);
    CO_ASSERT_TRUE(with_laptop);
    EXPECT_FALSE(find_named(with_laptop->devices, "laptop")->online);

    auto laptop_watch = co_await ControlWatch::open(ex, laptop, laptop_info);
    CO_ASSERT_TRUE(laptop_watch);
    const auto laptop_online = [](const auto& st) { return online(st, "laptop"); };
    auto seen_online = co_await watch->until(laptop_online);
    CO_ASSERT_TRUE(seen_online);
    laptop_watch->end();
    const auto laptop_offline = [](const auto& st) {
      auto* d = find_named(st.devices, "laptop");
      return d && !d->online && d->last_seen_ms;
    };
    auto seen_offline = co_await watch->until(laptop_offline);
    CO_ASSERT_TRUE(seen_offline);

    // The admin removes it: it leaves every view, and its own watch is told.
    auto laptop_again = co_await ControlWatch::open(ex, laptop, laptop_info);
    CO_ASSERT_TRUE(laptop_again);
    const auto itself = [](const auto& st) { return st.device.name == "laptop"; };
    auto own_state = co_await laptop_again->until(itself);
    CO_ASSERT_TRUE(own_state);
    const proto::ControlRequestKind remove = rq::RemoveDevice{"laptop"};
    auto removed = co_await admin.ask(remove);
    CO_ASSERT_TRUE(removed && std::holds_alternative<ans::Removed>(*removed));
    const auto no_laptop = [](const auto& st) { return find_named(st.devices, "laptop") == nullptr; };
    auto gone_from_view = co_await watch->until(no_laptop);
    CO_ASSERT_TRUE(gone_from_view);
    for (;;) {
      auto event = co_await laptop_again->next();
      CO_ASSERT_TRUE(event);
      if (std::holds_alternative<proto::watch_event::Gone>(*event)) break;
    }
    auto after = co_await laptop.refusal(whoami);
    EXPECT_EQ(after.code, proto::ControlErrorCode::NotEnrolled);
    co_await s.stop();
  });
}

// Devices come, report where they are and are removed again, one after the
// other, many more than the first look at the reported addresses: the
// server keeps the addresses of those that are still enrolled only, not of
// every device that ever reported some.
TEST(ControlServer, TheAddressesOfRemovedDevicesDoNotStayWithTheServer) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice admin = s.device();
    auto admin_joined = co_await join(admin, s.ticket(proto::DeviceKind::Client, proto::Role::Admin), "desk");
    CO_ASSERT_TRUE(admin_joined);
    const std::size_t comings = addresses_first_look + 16;
    for (std::size_t i = 0; i < comings; ++i) {
      // Enrolled by the store: as many joins from one address would meet
      // its limit.
      const std::string name = "m" + std::to_string(i);
      WorldDevice machine = s.enrol_machine(name);
      const auto info = info_of(name);
      auto watch = co_await ControlWatch::open(ex, machine, info);
      CO_ASSERT_TRUE(watch);
      const proto::StreamReport where =
          proto::stream_report::Addresses{proto::DeviceAddrs{{}, {"192.0.2." + std::to_string(i % 250) + ":41641"}}};
      CO_ASSERT_TRUE(co_await watch->report(where));
      // Its state shows the addresses once the server took them.
      const auto reported = [&](const auto& st) { return !st.device.addrs.direct.empty(); };
      CO_ASSERT_TRUE(co_await watch->until(reported));
      watch->end();
      const proto::ControlRequestKind remove = rq::RemoveDevice{name};
      auto removed = co_await admin.ask(remove);
      CO_ASSERT_TRUE(removed && std::holds_alternative<ans::Removed>(*removed));
    }
    EXPECT_LT(s.server().inner().addrs.size(), comings - addresses_first_look + 2);
    co_await s.stop();
  });
}

TEST(ControlServer, RefusalsComeBackWithTheirTexts) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice stranger = s.device(), machine = s.device(), member = s.device();
    const auto machine_key = s.ticket(proto::DeviceKind::Agent, proto::Role::Member);
    const auto member_key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    const std::string nas = "nas", phone = "phone";
    auto machine_joined = co_await join(machine, machine_key, nas);
    CO_ASSERT_TRUE(machine_joined);
    auto member_joined = co_await join(member, member_key, phone);
    CO_ASSERT_TRUE(member_joined);

    struct Case {
      WorldDevice* device;
      proto::ControlRequestKind request;
      proto::ControlErrorCode code;
      std::string message;
    };
    const std::vector<Case> cases = {
        {&stranger, rq::Join{"no-such-key", info_of("x")}, proto::ControlErrorCode::InvalidKey,
         "join key is invalid, already used or expired"},
        {&stranger, rq::Whoami{}, proto::ControlErrorCode::NotEnrolled,
         "this device is not enrolled; join with a key first"},
        {&machine, rq::ListDevices{}, proto::ControlErrorCode::Forbidden, "agents cannot list the network"},
        {&member, rq::RemoveDevice{"nas"}, proto::ControlErrorCode::Forbidden, "only admin devices can do this"},
        {&member, rq::Watch{info_of("phone")}, proto::ControlErrorCode::Invalid, ""},
    };
    for (const auto& c : cases) {
      if (std::holds_alternative<rq::Watch>(c.request)) continue;  // a watch never reaches the dispatcher
      auto refusal = co_await c.device->refusal(c.request);
      EXPECT_EQ(refusal.code, c.code) << c.message;
      EXPECT_EQ(refusal.message, c.message);
    }

    // A watch of a device that is no member gets one Error and the end.
    const auto stranger_info = info_of("x");
    auto watch = co_await ControlWatch::open(ex, stranger, stranger_info);
    CO_ASSERT_TRUE(watch);
    auto event = co_await watch->next();
    CO_ASSERT_TRUE(event);
    auto* error = std::get_if<proto::watch_event::Error>(&*event);
    CO_ASSERT_TRUE(error);
    EXPECT_EQ(error->error.code, proto::ControlErrorCode::NotEnrolled);
    EXPECT_EQ(error->error.message, "this device is not enrolled; join with a key first");
    auto after_error = co_await watch->next();
    EXPECT_FALSE(after_error);
    co_await s.stop();
  });
}

// Request bodies that this server cannot take as they are.
Task<proto::ControlAnswer> raw_ask(World& s, WorldDevice& d, const std::vector<std::uint8_t>& body) {
  const auto ticket = s.ticket_with("");
  auto conn = must(co_await mesh::connect_control(real_clock(), *d.endpoint, ticket));
  auto stream = must(co_await conn->open_bi_stream());
  (void)co_await proto::write_frame(*stream.send, body);
  (void)co_await stream.send->finish();
  auto answer = co_await proto::read_frame(*stream.recv, proto::MAX_FRAME_LEN);
  conn->close(0, "done");
  if (!answer) throw std::runtime_error(answer.error().text());
  auto decoded = proto::decode_control_answer(*answer);
  if (!decoded) throw std::runtime_error("the answer does not decode");
  co_return std::move(*decoded);
}

TEST(ControlServer, RequestsOfOtherVersionsAreAnsweredWithWhatToUpdate) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice stranger = s.device(), device = s.device();
    auto key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    device.ticket = key;
    auto info = info_of("pc");
    info.version = "0.6.0";
    auto joined = co_await mesh::ticket_join(real_clock(), *device.endpoint, key, info);
    CO_ASSERT_TRUE(joined);

    struct Case {
      WorldDevice* device;
      std::vector<std::uint8_t> body;
      std::string message;
    };
    const std::vector<Case> cases = {
        {&stranger, {},
         "the control plane (Quorvel 0.5.0-beta) cannot read the control request unreadable from this device: update "
         "Quorvel on this device (or the control plane, if it is the older one)"},
        {&device, {},
         "the control plane (Quorvel 0.5.0-beta) cannot read the control request unreadable from Quorvel 0.6.0 on "
         "this device: update Quorvel on this device (or the control plane, if it is the older one)"},
        {&stranger, {4, 40},
         "the control plane (Quorvel 0.5.0-beta) is older than this device and does not know its control request #40 "
         "(unknown to this version): the control plane needs an update"},
        {&stranger, {4, 25, 0, 2, 0},  // SetRelays with a fallback byte of 2
         "the control plane (Quorvel 0.5.0-beta) cannot read the control request SetRelays from this device: update "
         "Quorvel on this device (or the control plane, if it is the older one)"},
        {&stranger, {3, 1}, "control plane speaks version 4, got 3"},
    };
    for (const auto& c : cases) {
      const std::vector<std::uint8_t> body = c.body;
      auto answer = co_await raw_ask(s, *c.device, body);
      auto* error = proto::answer_error(answer);
      CO_ASSERT_TRUE(error);
      EXPECT_EQ(error->code, proto::ControlErrorCode::UnsupportedVersion);
      EXPECT_EQ(error->message, c.message);
    }
    // Bytes after a whole request are ignored.
    const std::vector<std::uint8_t> longer = {4, 1, 9, 9, 9};
    auto whoami = co_await raw_ask(s, device, longer);
    EXPECT_TRUE(std::holds_alternative<ans::Me>(whoami));
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::server

namespace quorvel::server {
namespace {

// A watch wakes when a person's device of its network passes the age limit.
// A machine's view shows no other machine unless signed rules say so: the
// join of a machine leaves the other machines' watches asleep, and the join
// of a client (which their views show) wakes them once.
TEST(ControlServer, AMachineJoiningWakesNoOtherMachinesWatch) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice web = s.device(), db = s.device(), laptop = s.device(), phone = s.device(), tablet = s.device();
    const auto web_key = s.ticket(proto::DeviceKind::Agent, proto::Role::Member);
    const auto db_key = s.ticket(proto::DeviceKind::Agent, proto::Role::Member);
    const auto laptop_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const auto phone_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const auto tablet_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const std::string web_name = "web", db_name = "db", laptop_name = "laptop", phone_name = "phone";
    {
      // Admins' devices may deal with every machine.
      auto locked = s.server().lock_store();
      const proto::RuleSpec admins{proto::selector::Role{proto::Role::Admin}, proto::selector::Any{},
                                   proto::Permissions{proto::Permissions::exec}};
      CO_ASSERT_TRUE(store::store_add_rule(locked, s.network, admins));
    }
    CO_ASSERT_TRUE(co_await join(web, web_key, web_name));
    const auto web_info = info_of(web_name);
    auto watch = co_await ControlWatch::open(ex, web, web_info);
    CO_ASSERT_TRUE(watch);
    // A machine's view names nobody: its entries go by id.
    const auto shows = [](const std::vector<proto::Device>& devices, const WorldDevice& d) {
      return std::any_of(devices.begin(), devices.end(), [&](const auto& e) { return e.id == d.id(); });
    };
    const auto has = [&](const WorldDevice& d) { return [&](const auto& st) { return shows(st.devices, d); }; };
    // The watch's first cycles (its own presence and reports) may still be
    // building when a join is stored, and then read that join's notice once
    // more after showing it. The tablet's join lets them end; once the watch
    // shows the laptop, joined after it, it has read every notice before.
    CO_ASSERT_TRUE(co_await join(tablet, tablet_key, "tablet"));
    CO_ASSERT_TRUE(co_await watch->until(has(tablet)));
    CO_ASSERT_TRUE(co_await join(laptop, laptop_key, laptop_name));
    CO_ASSERT_TRUE(co_await watch->until(has(laptop)));
    const auto costs = s.server().part<WatchCosts>();
    const auto cycles_before = costs->cycles.load();

    CO_ASSERT_TRUE(co_await join(db, db_key, db_name));
    CO_ASSERT_TRUE(co_await join(phone, phone_key, phone_name));
    auto with_phone = co_await watch->until(has(phone));
    CO_ASSERT_TRUE(with_phone);
    EXPECT_FALSE(shows(with_phone->devices, db));
    EXPECT_EQ(costs->cycles.load() - cycles_before, 1u);
    co_await s.stop();
  });
}

// Once the rules are signed, the network's row keeps its old reporting
// switches (they can no longer be changed there): a watch tells the devices
// those of the signed rules.
TEST(ControlServer, AWatchOnASignedNetworkGivesTheReportSwitchesOfItsRules) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    WorldDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    auto draft =
        must(mesh::rules::first_signed_rules(s.overview(alice.id()), alice.id(), mesh::rules::unix_now_ms()));
    const proto::Reports row = draft.document.settings.reports;
    const proto::Reports signed_reports{!row.on, !row.log};
    draft.document.settings.reports = signed_reports;
    auto version = must(mesh::rules::make_next_version(std::move(draft), nullptr, alice.endpoint->secret_key()));
    CO_ASSERT_TRUE(version);
    auto proposing = mesh::ask_trust(alice.client, propose_request(*version));
    auto answer = must(co_await std::move(proposing));
    CO_ASSERT_TRUE(std::holds_alternative<proto::trust_answer::Done>(answer));

    auto watch = co_await ControlWatch::open(ex, alice, info_of("alice-laptop"));
    CO_ASSERT_TRUE(watch);
    auto first = co_await watch->until([](const auto&) { return true; });
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->reports, std::optional<proto::Reports>(signed_reports));
    co_await s.stop();
  });
}

TEST(ControlServer, WatchWakesWhenADevicePassesTheAgeLimit) {
  run([](auto ex) -> Task<void> {
    TestClock clock;
    World s(ex, clock);
    {
      auto locked = s.server().lock_store();
      store::SettingsChange change;
      change.max_device_age_secs = 3600;
      CO_ASSERT_TRUE(store::store_update_settings(locked, s.network, change));
    }
    WorldDevice admin = s.device();
    const auto key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const std::string desk = "desk";
    auto joined = co_await join(admin, key, desk);
    CO_ASSERT_TRUE(joined);
    clock.advance(std::chrono::seconds(3510));

    const auto info = info_of(desk);
    auto watch = co_await ControlWatch::open(ex, admin, info);
    CO_ASSERT_TRUE(watch);
    auto first = co_await watch->next();
    CO_ASSERT_TRUE(first && std::holds_alternative<proto::watch_event::Snapshot>(*first));
    EXPECT_EQ(std::get<proto::watch_event::Snapshot>(*first).device.status, proto::DeviceStatus::Active);
    CO_ASSERT_TRUE(clock.wait_for_sleepers(1));
    const auto deadline = clock.next_deadline();
    CO_ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - clock.steady_now(), std::chrono::milliseconds(90'001));
    clock.advance_to_next();
    auto expired = co_await watch->next();
    CO_ASSERT_TRUE(expired && std::holds_alternative<proto::watch_event::Snapshot>(*expired));
    EXPECT_EQ(std::get<proto::watch_event::Snapshot>(*expired).device.status, proto::DeviceStatus::Expired);
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::server
