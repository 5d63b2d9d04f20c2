// The network link against the test world's control plane: the app joins with a
// ticket pasted into the sign-in pane, shows the network's machines with
// their online state, follows a change at the control server within two
// seconds, a damaged or refused ticket leaves it where it was, and the map
// watch comes back with the control-plane watch.

#include <gtest/gtest.h>
#include <imgui.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include "crypto/encoding.hpp"
#include "base/tests/log_capture.hpp"
#include "control/cli/protocol_names.hpp"
#include "control/services/network_server.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/tests/helpers.hpp"
#include "control/store/connection_map.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/sso.hpp"
#include "control/world/control_watch.hpp"
#include "control/world/world.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/fleet/admin_tasks.hpp"
#include "desktop/netset/trust_prompt.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/https/trusted.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/trust/approve_devices.hpp"
#include "mesh/trust/device_checks.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::ControlWatch;
using quorvel::testing::info_of;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;
using testing::TestApp;

// The test world on the app's run time, and machines that join it.
struct Network {
  explicit Network(TestApp& app) : app(app), world(app.runtime.io().get_executor()) {}
  ~Network() { app.runtime.block_on(world.stop()); }

  template <class T>
  T block(Task<T> task) {
    return app.runtime.block_on(std::move(task));
  }

  // A machine that joins and keeps a watch, so that it shows online.
  struct Machine {
    WorldDevice device;
    std::optional<ControlWatch> watch;
  };
  Machine join_machine(const std::string& host) {
    Machine m{block(world.join_machine(host)), std::nullopt};
    auto watch = block(ControlWatch::open(app.runtime.io().get_executor(), m.device, info_of(host)));
    if (!watch) throw std::runtime_error(watch.error().text());
    m.watch = std::move(*watch);
    return m;
  }

  TestApp& app;
  World world;
};

const proto::Device* machine_named(const AppState& state, const std::string& name) {
  for (const auto& m : state.machines)
    if (m.name == name) return &m;
  return nullptr;
}

// The connection badge's two lines: `title` drawn just above `status`.
bool badge_reads(const std::string& title, const std::string& status) {
  const DrawnItem* above = nullptr;
  const DrawnItem* below = nullptr;
  for (const auto& item : drawn_items()) {
    if (item.label == title) above = &item;
    if (item.label == status) below = &item;
  }
  return above && below && above->max.y <= below->min.y + 1 && std::abs(above->min.x - below->min.x) < 1;
}

TEST(Link, ATicketPastedIntoTheSignInPaneJoinsAndTheMachinesShow) {
  TestApp t;
  Network net(t);
  auto nas = net.join_machine("nas");
  const auto ticket = mesh::encode_join_ticket(net.world.ticket(proto::DeviceKind::Client, proto::Role::Admin));

  t.frame();
  t.frame();
  t.ui.type_text("  here it is: " + ticket + " \n");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Join network"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }))
      << t.app->state.link.state.text;
  // control.toml is the membership, private.
  auto membership = mesh::load_membership(t.state_dir);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->network, net.world.network);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Machines") && t.ui.shows("1 of 1 online"); }));
  ASSERT_TRUE(t.app->state.link.network_name);
  EXPECT_TRUE(badge_reads(*t.app->state.link.network_name, "Connected"));
  ASSERT_TRUE(machine_named(t.app->state, "nas"));
  EXPECT_TRUE(machine_named(t.app->state, "nas")->online);
  EXPECT_TRUE(t.ui.shows("Online \u00B7 Linux"));

  // The machine goes: the page follows within two seconds.
  nas.watch->conn->close(0, "leaving");
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.frames_until([&] {
    auto* m = machine_named(t.app->state, "nas");
    return m && !m->online && t.ui.shows("0 of 1 online");
  }));
  const auto took = std::chrono::steady_clock::now() - changed;
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration<double>(took).count() << " s";
  RecordProperty("offline_seen_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // A second machine that joins shows up.
  auto pi = net.join_machine("pi");
  ASSERT_TRUE(t.frames_until([&] { return machine_named(t.app->state, "pi") && t.ui.shows("1 of 2 online"); }));
}

TEST(Link, ARefusedTicketLeavesTheAppOutsideWithTheReason) {
  TestApp t;
  Network net(t);
  auto ticket = net.world.ticket_with("qvk-not-a-key-of-this-network");
  t.frame();
  t.app->state.events.push_back(app_event::JoinWithTicket{mesh::encode_join_ticket(ticket)});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::failed; }));
  EXPECT_FALSE(t.app->state.link.state.text.empty());
  t.frame();
  EXPECT_TRUE(t.ui.shows(as_sentence(t.app->state.link.state.text)));
  auto membership = mesh::load_membership(t.state_dir);
  ASSERT_TRUE(membership);
  EXPECT_FALSE(*membership) << "no membership after a refusal";
  EXPECT_TRUE(t.ui.shows("Join network")) << "the forms stay, to try again";
}

TEST(Link, AnEmailSignInTicketOffersTheFormAndTheMailedCodeSignsIn) {
  TestApp t;
  Network net(t);
  {
    store::EmailConfig config;
    config.open = true;
    auto locked = net.world.server().lock_store();
    ASSERT_TRUE(store::store_set_email_config(locked, config));
  }
  std::mutex mutex;
  std::string printed;
  signin::SignInOptions options;
  options.log_codes = true;
  options.print_code = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    printed += line;
  };
  signin::install_sign_in(net.world.server(), options);

  t.frame();
  t.frame();
  t.ui.type_text(mesh::encode_join_ticket(net.world.ticket_with("qvm-email")));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Join network"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Create an account or sign in"); }));
  EXPECT_TRUE(t.app->state.link.email_offered);
  t.frame();
  t.ui.type_text("ann@example.com");
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Email me a code"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Check your email"); })) << t.app->state.link.state.text;
  EXPECT_EQ(t.app->state.link.state.status, LinkStatus::email_code);
  EXPECT_TRUE(t.ui.shows("We sent a code to ann@example.com. It works for 10 minutes. Look in the spam folder too."));
  std::string code;
  {
    std::lock_guard lock(mutex);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(printed, m, std::regex("sign-in code for ann@example.com: ([0-9 ]{9})\n"))) << printed;
    code = m[1].str();
  }

  // Enter in the empty field sends nothing, and the field keeps the keys.
  t.frame();
  t.ui.key(ImGuiKey_Enter, true);
  t.frame();
  t.ui.key(ImGuiKey_Enter, false);
  t.frame();
  t.frame();
  EXPECT_EQ(t.app->state.link.state.status, LinkStatus::email_code);
  EXPECT_EQ(t.app->state.link.state.detail, std::nullopt);
  // Any typed code may be sent, a short one too, and Enter sends it as the
  // button does: a wrong one keeps the form, with the reason under it, and
  // the field is empty for the next try.
  t.ui.type_text(code.substr(0, 4));
  t.frame();
  t.ui.key(ImGuiKey_Enter, true);
  t.frame();
  t.ui.key(ImGuiKey_Enter, false);
  t.frame();
  EXPECT_EQ(t.app->sign_in.code, "");
  ASSERT_TRUE(t.frames_until([&] {
    return t.app->state.link.state.detail == "that is not the code in the email; check it and try again" &&
           t.ui.shows("Check your email");
  })) << t.app->state.link.state.text;

  t.frame();
  t.ui.type_text(code);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Sign in"));
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }))
      << t.app->state.link.state.text;
  // A new person gets a network of their own, as its admin.
  auto membership = mesh::load_membership(t.state_dir);
  ASSERT_TRUE(membership && *membership);
  EXPECT_TRUE(t.app->state.link.is_admin());
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Machines"); }));
  // The network this device has just made has its rules signed by itself.
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.new_network; }, std::chrono::seconds(60)));
  ASSERT_TRUE(t.app->state.link.network_id);
  auto keeper = mesh::rules::shared_keeper(t.app->state.link.me->id, *t.app->state.link.network_id, std::nullopt);
  auto rules = mesh::rules::keeper_rules(*keeper);
  ASSERT_TRUE(rules);
  EXPECT_TRUE(mesh::signs_next_version(*rules, t.app->state.link.me->id));
  // Those rules have no recovery code yet: the app asks for the first one by
  // itself, once.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Write down your recovery code"); }));
  const auto* asked = std::get_if<trust_prompt::WriteDown>(&*t.app->settings_pages.trust);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<code_purpose::First>(asked->form.purpose));
  t.app->state.events.push_back(app_event::CloseRecoveryCode{});
  for (int i = 0; i < 5; ++i) t.frame();
  EXPECT_FALSE(t.app->settings_pages.trust);
  EXPECT_FALSE(t.ui.shows("Write down your recovery code"));
}

// What makes a network new: this device alone in it, a person's device of
// an admin, active; everyone added within the last hour.
TEST(Link, ANetworkIsNewWithThisDeviceAloneAsAnActiveAdminsDeviceAndPeopleOfTheLastHour) {
  proto::Device me;
  me.id[0] = 1;
  me.kind = proto::DeviceKind::Client;
  me.role = proto::Role::Admin;
  me.status = proto::DeviceStatus::Active;
  struct Case {
    const char* what;
    std::function<void(std::vector<proto::Device>&)> change;
    bool is_new;
  };
  const Case cases[] = {
      {"this device alone", [](auto&) {}, true},
      {"a second device",
       [&](auto& d) {
         d.push_back(me);
         d.back().id[0] = 2;
       },
       false},
      {"another device alone", [](auto& d) { d[0].id[0] = 2; }, false},
      {"a machine", [](auto& d) { d[0].kind = proto::DeviceKind::Agent; }, false},
      {"a member", [](auto& d) { d[0].role = proto::Role::Member; }, false},
      {"pending", [](auto& d) { d[0].status = proto::DeviceStatus::Pending; }, false},
      {"nobody", [](auto& d) { d.clear(); }, false},
  };
  for (const auto& c : cases) {
    std::vector<proto::Device> devices{me};
    c.change(devices);
    EXPECT_EQ(only_this_device(devices, me.id), c.is_new) << c.what;
  }
  const std::uint64_t now = 10 * new_people_ms;
  auto person = [](std::uint64_t created) { return proto::User{"a@example.com", "", proto::Role::Admin, 1, created}; };
  EXPECT_TRUE(people_are_new(std::vector{person(now - new_people_ms)}, now)) << "an hour ago, to the millisecond";
  EXPECT_FALSE(people_are_new(std::vector{person(now), person(now - new_people_ms - 1)}, now));
  EXPECT_TRUE(people_are_new(std::vector{person(UINT64_MAX)}, now)) << "the sum saturates";
  EXPECT_TRUE(people_are_new({}, now));
}

// One of the control plane's services that can be taken away: while
// `refusing` it closes every new connection at once (and counts the tries);
// drop() closes those it serves.
struct DroppingService : p2p::ProtocolHandler {
  DroppingService(std::shared_ptr<p2p::ProtocolHandler> inner, bool refusing)
      : inner(std::move(inner)), refusing(refusing) {}
  Task<Result<void>> handshake(const std::shared_ptr<p2p::Connection>& conn) override {
    auto shaking = inner->handshake(conn);
    co_return co_await std::move(shaking);
  }
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    if (refusing.load()) {
      // Connections within a moment of each other belong to one try.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_refusal.exchange(now) > std::chrono::milliseconds(300)) ++refused;
      conn->close(0, "not now");
      co_return;
    }
    {
      std::lock_guard lock(mutex);
      served.push_back(conn);
    }
    auto serving = inner->accept(std::move(conn));
    co_await std::move(serving);
  }
  Task<void> shutdown() override {
    auto stopping = inner->shutdown();
    co_await std::move(stopping);
  }
  void drop() {
    std::lock_guard lock(mutex);
    for (auto& weak : served)
      if (auto conn = weak.lock()) conn->close(0, "dropped");
    served.clear();
  }
  std::shared_ptr<p2p::ProtocolHandler> inner;
  std::atomic<bool> refusing;
  std::atomic<int> refused{0};  // tries
  std::atomic<std::chrono::steady_clock::time_point> last_refusal{};
  std::mutex mutex;
  std::vector<std::weak_ptr<p2p::Connection>> served;
};

// The control plane's quorvel/control/4 whose first connections wait,
// each until the test lets it go: a join that is not answered yet, then
// the question of the network's rules.
struct HeldService : p2p::ProtocolHandler {
  explicit HeldService(std::shared_ptr<p2p::ProtocolHandler> inner) : inner(std::move(inner)) {}
  Task<Result<void>> handshake(const std::shared_ptr<p2p::Connection>& conn) override {
    auto shaking = inner->handshake(conn);
    co_return co_await std::move(shaking);
  }
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    const int n = ++arrived;
    while (n <= held && n > let_go.load()) co_await real_clock().sleep(std::chrono::milliseconds(20));
    auto serving = inner->accept(std::move(conn));
    co_await std::move(serving);
  }
  Task<void> shutdown() override {
    let_go = held;
    auto stopping = inner->shutdown();
    co_await std::move(stopping);
  }
  std::shared_ptr<p2p::ProtocolHandler> inner;
  static constexpr int held = 2;
  std::atomic<int> arrived{0}, let_go{0};
};

// A drawn text that begins with `text`, a blank and ends with " s".
bool shows_seconds_after(const std::string& text) {
  return std::any_of(drawn_items().begin(), drawn_items().end(), [&](const DrawnItem& item) {
    return item.label.size() > text.size() + 3 && item.label.starts_with(text + " ") && item.label.ends_with(" s");
  });
}

// While a join waits, the pane says under "One moment…" what for, with the
// seconds once it takes a while, and the log names a step that took long:
// the network's server, while the join is not answered; the network's
// rules, while the question of them is not.
TEST(Link, WhileAJoinWaitsThePaneSaysWhatFor) {
  quorvel::testing::LogCapture log{"quorvel::fleet", "info"};
  std::shared_ptr<HeldService> control;
  quorvel::testing::WorldOptions options;
  options.handlers.emplace_back(std::string(control::served_protocols.control), [&control](World& w) {
    control = std::make_shared<HeldService>(std::make_shared<server::ControlServer>(w.server()));
    return control;
  });
  TestApp t;
  {
    World world(t.runtime.io().get_executor(), options);
    t.runtime.block_on(world.ready());
    t.frame();
    t.app->state.events.push_back(app_event::JoinWithTicket{
        mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Client, proto::Role::Member))});
    const std::string reaching(reaching_server_text), reading(reading_rules_text);
    ASSERT_TRUE(t.frames_until(
        [&] { return control->arrived == 1 && t.ui.shows("One moment\u2026") && t.ui.shows(reaching); }));
    ASSERT_TRUE(t.frames_until([&] { return shows_seconds_after(reaching); }));
    control->let_go = 1;
    ASSERT_TRUE(t.frames_until([&] { return control->arrived == 2 && t.ui.shows(reading); }));
    EXPECT_FALSE(t.ui.shows(reaching));
    control->let_go = 2;
    ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }))
        << t.app->state.link.state.text;
    EXPECT_EQ(log.count("the sign-in spent "), log.count("on \"" + reading + "\"") + 1);
    EXPECT_EQ(log.count("on \"" + reaching + "\""), 1u);
    t.runtime.block_on(world.stop());
  }
  control.reset();
}

// The map watch backs off up to a minute while the network's service does
// not answer; once the control-plane watch connects again it tries at once.
TEST(Link, TheMapWatchTriesAgainAtOnceWhenTheControlPlaneWatchConnectsAgain) {
  std::shared_ptr<DroppingService> control, network;
  quorvel::testing::WorldOptions options;
  options.handlers.emplace_back(std::string(control::served_protocols.control), [&control](World& w) {
    control = std::make_shared<DroppingService>(std::make_shared<server::ControlServer>(w.server()), false);
    return control;
  });
  options.handlers.emplace_back(std::string(control::served_protocols.network), [&network](World& w) {
    network = std::make_shared<DroppingService>(std::make_shared<services::NetworkServer>(w.server()), true);
    return network;
  });
  TestApp t;
  {
    World world(t.runtime.io().get_executor(), options);
    t.runtime.block_on(world.ready());
    t.app->state.events.push_back(app_event::JoinWithTicket{
        mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Client, proto::Role::Member))});
    ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }));
    // Ten refused tries (0.5 + 1 + 2 + 4 + 5 x 8 s apart): the next waits 60 s.
    ASSERT_TRUE(t.frames_until([&] { return network->refused.load() >= 10; }, std::chrono::seconds(120)))
        << network->refused.load() << " tries";
    EXPECT_FALSE(t.app->state.link.map.has_value());
    network->refusing = false;
    control->drop();
    EXPECT_TRUE(t.frames_until([&] { return t.app->state.link.map.has_value(); }, std::chrono::seconds(20)))
        << "the map came only after the back-off";
    t.runtime.block_on(world.stop());
  }
  control.reset();
  network.reset();
}

// A membership whose control plane never answers: the app knows no
// network's name, and the badge names the product.
TEST(Link, TheBadgeNamesTheProductUntilTheNetworksNameIsKnown) {
  quorvel::testing::TempDir dir;
  const auto state = dir.path() / "desktop";
  mesh::Membership membership;
  membership.control = crypto::format_endpoint_id(crypto::SecretKey::generate().public_key());
  membership.network = "home";
  membership.name = "desk";
  ASSERT_TRUE(mesh::save_membership(membership, state));
  TestApp t({}, state);
  t.frame();
  t.frame();
  ASSERT_TRUE(t.app->state.link.in_network());
  ASSERT_FALSE(t.app->state.link.network_name);
  EXPECT_TRUE(badge_reads("Quorvel", link_badge(t.app->state.link.state).text));
}

TEST(Link, AStartWithAMembershipConnectsAndLeavingForgetsIt) {
  quorvel::testing::TempDir dir;
  const auto state = dir.path() / "desktop";
  {
    TestApp first({}, state);
    Network net(first);
    auto nas = net.join_machine("nas");
    first.app->state.events.push_back(app_event::JoinWithTicket{
        mesh::encode_join_ticket(net.world.ticket(proto::DeviceKind::Client, proto::Role::Member))});
    ASSERT_TRUE(first.frames_until([&] { return first.app->state.link.state.status == LinkStatus::connected; }));
    first.app->on_exit();
    first.app.reset();

    TestApp again({}, state);
    again.frame();
    EXPECT_EQ(again.app->state.link.state.status == LinkStatus::connecting ||
                  again.app->state.link.state.status == LinkStatus::connected,
              true);
    ASSERT_TRUE(again.frames_until([&] { return machine_named(again.app->state, "nas") != nullptr; }));
    EXPECT_TRUE(again.app->full_layout || again.app->state.link.in_network());

    // This computer's HTTPS state goes with the network.
    {
      std::filesystem::create_directories(state / "https");
      std::ofstream(state / "https" / "nas.pem") << "certificate";
      std::ofstream(state / "https-authority.key") << "key";
      ASSERT_TRUE(mesh::https::write_https_trusted(state, {{1, 2, 3}}));
    }
    again.app->state.events.push_back(app_event::LeftNetwork{});
    again.frame();
    again.frame();
    EXPECT_EQ(again.app->state.link.state.status, LinkStatus::none);
    EXPECT_FALSE(std::filesystem::exists(state / "control.toml"));
    EXPECT_TRUE(again.app->state.machines.empty()) << "the network's machines go with it";
    for (const char* name : {"https", "https-authority.key", "https-trusted"})
      EXPECT_FALSE(std::filesystem::exists(state / name)) << name;
    again.frame();
    EXPECT_TRUE(again.ui.shows("Join network"));
  }
}

// A member who left the network and joined it again with a new invite sees
// the machine's private address on its card again, as before leaving: the
// person's device "desk" and quorveld run serving "nas", in a network
// whose rules are signed and in one whose are not. The control plane's
// invite names it by its relay, so that the endpoints the sign-in and the
// join replace are let go of while the machines are followed; with signed
// rules the invite may also be one that an admin's app records in a new
// version of them after the member left. The device comes back under a new
// key: with signed rules an invite of the control plane (made before they
// were signed) brings it back once an admin's app admits it.
TEST(Link, AfterLeavingAndJoiningAgainTheMachinesCardShowsItsPrivateAddress) {
  enum class Invite { control_plane, control_plane_signed_rules, admins_app };
  for (const auto kind : {Invite::control_plane, Invite::control_plane_signed_rules, Invite::admins_app}) {
    const bool signed_rules = kind != Invite::control_plane;
    SCOPED_TRACE(kind == Invite::admins_app ? "an admin's app's invite"
                 : signed_rules             ? "signed rules"
                                            : "the control plane's rules");
    testing::ServedApp s;
    store::JoinKeySpec invite;
    invite.person = "carol@example.com";
    // Made before the rules are signed: the control plane makes no keys after.
    auto ticket = mesh::encode_join_ticket(s.world.ticket(invite, quorvel::testing::Route::relay));
    std::optional<quorvel::testing::WorldDevice> laptop;
    if (signed_rules) {
      s.world.add_person("ann@example.com", proto::Role::Admin);
      laptop = s.runtime.block_on(s.world.join_app("ann@example.com", "laptop"));
      s.runtime.block_on(s.world.sign(*laptop));
    }
    if (auto problem = s.start()) FAIL() << *problem;
    auto& t = *s.app;
    const auto nas_id = s.machine->id();
    const auto card_address = [&]() -> std::optional<std::string> {
      if (!machine_named(t.app->state, "nas")) return std::nullopt;
      const auto v4 = shown_ipv4(*t.app, nas_id);
      if (!v4 || !t.ui.shows(v4->address.to_string())) return std::nullopt;
      return v4->address.to_string();
    };
    const auto why = [&] {
      return t.app->state.link.map ? "a map without the machine's address" : "no map";
    };
    t.app->state.events.push_back(app_event::OpenPage{Page::machines});
    std::optional<std::string> before;
    ASSERT_TRUE(t.frames_until([&] { return (before = card_address()).has_value(); })) << why();

    t.app->state.events.push_back(app_event::LeftNetwork{});
    ASSERT_TRUE(t.frames_until([&] { return !t.app->state.link.network_id && t.ui.shows("Join network"); }));
    if (kind == Invite::admins_app) {
      const mesh::JoinKeyOptions options{proto::DeviceKind::Client, proto::Role::Member, false, 3600,
                                         std::string("carol@example.com")};
      auto made = s.runtime.block_on(mesh::create_join_key(laptop->client, s.world.net, options));
      ASSERT_TRUE(made) << made.error().text();
      ASSERT_TRUE(made->ticket.trust) << "the invite is not one of the signed rules";
      ticket = mesh::encode_join_ticket(made->ticket);
    }
    t.app->state.events.push_back(app_event::JoinWithTicket{ticket});
    ASSERT_TRUE(t.frames_until([&] {
      return t.app->state.link.state.status == LinkStatus::connected && machine_named(t.app->state, "nas");
    })) << t.app->state.link.state.text;
    const auto again = t.app->state.endpoint->id();
    EXPECT_NE(again, s.desk.id()) << "the device came back under the key it left with";
    if (kind == Invite::control_plane_signed_rules) {
      // The control plane let the new key in; the rules know it once an
      // admin's app admits it.
      proto::Waiting entry;
      {
        auto locked = s.world.server().lock_store();
        auto stored = store::store_get_device(locked, again);
        ASSERT_TRUE(stored && *stored);
        entry.id = again;
        entry.name = (*stored)->device.name;
        entry.place = proto::Place::App;
        entry.host = (*stored)->host;
        entry.info = (*stored)->device.info;
        entry.email = (*stored)->person;
      }
      auto admitted = s.runtime.block_on(mesh::trust::admit_waiting_device(laptop->client, s.world.net, entry));
      ASSERT_TRUE(admitted) << admitted.error().text();
    }
    t.app->state.events.push_back(app_event::OpenPage{Page::machines});
    std::optional<std::string> after;
    EXPECT_TRUE(t.frames_until([&] { return (after = card_address()).has_value(); }, std::chrono::seconds(20)))
        << why();
    EXPECT_EQ(after, before);
    // And it stays, past the time the endpoints that the joins replaced keep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (std::chrono::steady_clock::now() < until && card_address() == before) t.frame();
    EXPECT_EQ(card_address(), before) << why();
    EXPECT_EQ(s.stop(), 0);
  }
}

// A machine that left the network (quorveld leave) and joined it again
// with a new ticket shows its private address on its card again.
TEST(Link, AMachineThatLeftAndJoinedAgainShowsItsPrivateAddressOnItsCard) {
  testing::ServedApp s;
  const auto ticket = mesh::encode_join_ticket(s.world.ticket(proto::DeviceKind::Agent, proto::Role::Member));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto nas_id = s.machine->id();
  const auto card_address = [&]() -> std::optional<std::string> {
    const auto* nas = machine_named(t.app->state, "nas");
    if (!nas || !nas->online) return std::nullopt;
    const auto v4 = shown_ipv4(*t.app, nas_id);
    if (!v4 || !t.ui.shows(v4->address.to_string())) return std::nullopt;
    return v4->address.to_string();
  };
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  std::optional<std::string> before;
  ASSERT_TRUE(t.frames_until([&] { return (before = card_address()).has_value(); }));

  ASSERT_EQ(s.runtime.block_on(s.machine->stop()), 0);
  const auto state = s.machine->device.state.string();
  for (std::vector<std::string> args : {std::vector<std::string>{"--state-dir", state, "leave"},
                                        std::vector<std::string>{"--state-dir", state, "join", ticket}}) {
    quorvel::testing::Program step(s.machine->device.state, args, {}, "quorveld");
    ASSERT_EQ(step.wait(), 0) << args[2] << ": " << step.err();
  }
  ASSERT_TRUE(t.frames_until([&] {
    const auto* nas = machine_named(t.app->state, "nas");
    return nas && !nas->online;
  }));
  s.machine->start_again();
  std::optional<std::string> after;
  EXPECT_TRUE(t.frames_until([&] { return (after = card_address()).has_value(); }, std::chrono::seconds(30)))
      << (t.app->state.link.map ? "a map without the machine's address" : "no map");
  EXPECT_EQ(after, before);
  EXPECT_EQ(s.stop(), 0);
}

// An admin with no machines is offered to add one; the dialog makes a
// ticket, shows the commands that install and join with it, and a machine
// that joins with that ticket shows on the page.
TEST(Link, AnAdminMakesAMachineTicketAndAMachineJoinsWithIt) {
  TestApp t;
  Network net(t);
  t.app->state.events.push_back(app_event::JoinWithTicket{
      mesh::encode_join_ticket(net.world.ticket(proto::DeviceKind::Client, proto::Role::Admin))});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.is_admin() && t.ui.shows("No machines yet"); }));
  // The endpoint that the pages' jobs use from now on is the one that stays.
  const auto endpoint = t.app->state.endpoint;
  ASSERT_TRUE(endpoint);
  // The empty state's actions are centred from their second frame on.
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Add this computer"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add another machine"));
  ASSERT_TRUE(t.app->machines.add_machine);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Create ticket"); }, std::chrono::seconds(3)));
  // A dialog finds its place in its second frame.
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("For another machine, create a ticket that lets it join. It expires in 24 hours."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Create ticket"));
  ASSERT_TRUE(t.app->machines.add_machine && (t.app->machines.add_machine->job || t.app->machines.add_machine->ticket))
      << "the click started no job";
  auto& form = *t.app->machines.add_machine;
  ASSERT_TRUE(t.frames_until([&] { return form.ticket || form.error; }));
  ASSERT_TRUE(form.ticket) << *form.error;
  EXPECT_EQ(t.app->state.endpoint, endpoint) << "the pages were told of the network before its endpoint was made";
  const std::string ticket = *t.app->machines.add_machine->ticket;
  const std::string shown = "echo " + ticket + " | quorveld join - && quorveld service install";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(shown); }));
  // Commands that work on this system's Linux machines, for the whole
  // machine too; no installer to fetch from a web address.
  EXPECT_TRUE(
      t.ui.shows("echo " + ticket + " | sudo quorveld --system join - && sudo quorveld --system service install"));
  EXPECT_FALSE(t.ui.shows("PowerShell"));
  EXPECT_FALSE(t.ui.shows("install.sh"));

  // A member's key for one machine, of nobody, that lasts a day.
  const auto keys = net.world.stored_keys();
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const proto::JoinKeyInfo& k) {
    return k.kind == proto::DeviceKind::Agent && k.role == proto::Role::Member && !k.reusable && !k.user &&
           k.expires_ms && *k.expires_ms - k.created_ms == 86'400'000;
  }));
  auto decoded = mesh::decode_join_ticket(ticket);
  ASSERT_TRUE(decoded) << decoded.error().text();
  auto nas = net.world.device();
  auto joined = net.block(net.world.join_with(nas, *decoded, "nas"));
  ASSERT_TRUE(joined) << joined.error().text();

  // The dialog grew with the commands and takes its new place.
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Done"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->machines.add_machine && machine_named(t.app->state, "nas"); }));
}

TEST(Link, AControlPlaneIdAndAJoinKeyTypedAreReadAsATicket) {
  TestApp t;
  Network net(t);
  const std::string control = crypto::format_endpoint_id(net.world.control_id());
  t.frame();
  t.app->state.events.push_back(app_event::JoinWithTicket{"  " + control + "  qvx-not-a-key trailing words"});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::failed; }));
  EXPECT_EQ(t.app->state.link.state.text, "expected a join key (qvk-\u2026) after the control plane ID");
  t.app->state.events.push_back(app_event::JoinWithTicket{"not-an-id qvk-abcd"});
  ASSERT_TRUE(t.frames_until([&] {
    return t.app->state.link.state.status == LinkStatus::failed &&
           t.app->state.link.state.text.find("qvk") == std::string::npos;
  })) << t.app->state.link.state.text;
}

// Set before the app's run time starts its threads.
std::string service_ticket_text(std::string key) {
  proto::JoinTicket ticket;
  ticket.control = crypto::SecretKey::generate().public_key();
  ticket.key = std::move(key);
  return mesh::encode_join_ticket(ticket);
}

TEST(Link, TheServiceTicketOffersTheEmailRoadAndABadOneOffersNothing) {
  const std::string variable(mesh::service_ticket_variable);
  for (const auto& [key, offered] : {std::pair<std::string, bool>{"qvm-email", true}, {"qvk-a-join-key", false}}) {
    ::setenv(variable.c_str(), service_ticket_text(key).c_str(), 1);
    {
      TestApp t;
      t.frame();
      EXPECT_EQ(t.app->state.link.email_offered, offered) << key;
    }
    ::unsetenv(variable.c_str());
  }
}

TEST(Link, TheAppsConnectionToTheControlPlaneIsReportedWhileTheNetworkKeepsReports) {
  TestApp t;
  Network net(t);
  // An admin's device has the network keep connection reports.
  WorldDevice admin = net.world.device();
  const auto admin_ticket = net.world.ticket(proto::DeviceKind::Client, proto::Role::Admin);
  ASSERT_TRUE(net.block(mesh::ticket_join(real_clock(), *admin.endpoint, admin_ticket, info_of("admin"))));
  proto::control_request::ChangeSettings reports_on;
  reports_on.reports = true;
  ASSERT_TRUE(net.block(mesh::send_settings(real_clock(), *admin.endpoint, net.world.control_id(),
                                            mesh::control_answer_wait, reports_on)));

  t.frame();
  t.app->state.events.push_back(app_event::JoinWithTicket{
      mesh::encode_join_ticket(net.world.ticket(proto::DeviceKind::Client, proto::Role::Member))});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }));
  ASSERT_TRUE(t.app->state.link.me);
  const proto::EndpointId me = t.app->state.link.me->id;
  auto reported = [&] {
    auto locked = net.world.server().lock_store();
    auto halves = store::store_list_halves(locked, net.world.network);
    if (!halves) return false;
    for (const auto& c : *halves)
      if (c.a == me && std::holds_alternative<proto::other_end::Control>(c.b) && c.from_a &&
          c.from_a->half.state == proto::HalfState::Open)
        return true;
    return false;
  };
  EXPECT_TRUE(t.frames_until(reported));
}

TEST(Link, TheNetworksOtherDevicesAreCheckedInTheBackgroundAndAFailureIsLogged) {
  quorvel::testing::LogCapture log{std::string(mesh::trust_client_log_target)};
  ASSERT_TRUE(log.ok());
  TestApp t;
  quorvel::testing::WorldOptions options;
  options.relay = false;
  quorvel::testing::World world(t.runtime.io().get_executor(), options);
  t.runtime.block_on(world.ready());
  auto office = t.runtime.block_on(quorvel::testing::office(world));
  // Made while the control plane may still make keys: signed rules are the admins'.
  const auto ticket = world.ticket(proto::DeviceKind::Client, proto::Role::Member);
  t.runtime.block_on(world.sign(office.alice));

  t.frame();
  t.app->state.events.push_back(app_event::JoinWithTicket{quorvel::testing::World::text_of(ticket)});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }))
      << t.app->state.link.state.text;
  ASSERT_TRUE(t.app->state.link.me && t.app->state.link.network_id);
  // The machine serves no comparison of rules: its check fails, and says why.
  const proto::EndpointId nas = office.nas.id();
  EXPECT_TRUE(t.frames_until([&] { return log.count(crypto::to_hex(nas) + " did not compare rules: ") > 0; },
                             std::chrono::seconds(60)));
  EXPECT_EQ(log.count(crypto::to_hex(t.app->state.link.me->id)), 0u) << "never this device";
  t.runtime.block_on(world.stop());
}

TEST(Link, ASignInKeyTakesTheBrowserRoadAndThePersonsSignInJoinsTheApp) {
  if (!std::filesystem::exists(signin::testing::oidc_modules() / "oidc-provider"))
    GTEST_SKIP() << "oidc-provider is not installed (scripts/setup-oidc-provider)";
  namespace st = signin::testing;
  quorvel::testing::TempDir dir;
  quorvel::testing::make_test_authority(dir.path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  ::setenv("NODE_EXTRA_CA_CERTS", (dir.path() / "ca.pem").c_str(), 1);
  // The provider knows one return address; the system chooses its port,
  // which is held until the app listens on it.
  testing::HeldPort held(false);
  const std::uint16_t port = held.port();
  ASSERT_NE(port, 0);
  st::Child provider({"/usr/bin/node", (st::source_dir() / "control/signin/tests/testdata/oidc_provider.mjs").string(),
                      signin::testing::oidc_modules().string(), (dir.path() / "server.pem").string(),
                      (dir.path() / "server.key").string(), std::to_string(port)});
  std::string issuer;
  for (std::string line = provider.line(); !line.empty(); line = provider.line())
    if (line.starts_with("ready ")) {
      issuer = line.substr(6);
      break;
    }
  ASSERT_FALSE(issuer.empty());

  TestApp t;
  quorvel::testing::World world(t.runtime.io().get_executor());
  {
    store::SsoRecord record;
    record.issuer = issuer + "/";
    record.client_id = "quorvel";
    record.client_secret = "client-secret";
    record.domains = {"example.com"};
    record.redirect_port = port;
    auto locked = world.server().lock_store();
    ASSERT_TRUE(store::store_set_sso(locked, world.network, record, std::nullopt, 1, nullptr));
  }
  signin::SignInOptions options;
  options.web.ca_file = (dir.path() / "ca.pem").string();
  signin::install_sign_in(world.server(), options);

  // The person pastes the network's sign-in key: the pane shows the page.
  t.frame();
  held.release();
  t.app->state.events.push_back(
      app_event::JoinWithTicket{quorvel::testing::World::text_of(world.ticket_with("qvl-" + world.network))});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::browser; }))
      << t.app->state.link.state.text;
  const std::string page = t.app->state.link.state.text;
  EXPECT_NE(page.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fquorvel"),
            std::string::npos)
      << page;

  // Ann signs in; her browser comes back to the app's listener.
  provider.write("user " + page + "\n");
  std::string done;
  for (std::string line = provider.line(); !line.empty(); line = provider.line())
    if (line.starts_with("done ") || line.starts_with("failed ")) {
      done = line;
      break;
    }
  ASSERT_TRUE(done.starts_with("done http://127.0.0.1:" + std::to_string(port) + "/quorvel?")) << done;
  const std::string back = done.substr(5);
  ASSERT_EQ(back.find('\''), std::string::npos);
  EXPECT_EQ(std::system(("curl -sS -o /dev/null --max-time 60 '" + back + "'").c_str()), 0) << back;

  ASSERT_TRUE(
      t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }, std::chrono::seconds(60)))
      << t.app->state.link.state.text;
  ASSERT_TRUE(t.app->state.link.me);
  EXPECT_EQ(t.app->state.link.me->role, proto::Role::Member);
  EXPECT_TRUE(quorvel::testing::find_named(world.stored_devices(), t.app->state.link.me->name));
  t.runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
