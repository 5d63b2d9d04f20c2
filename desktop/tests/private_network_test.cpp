// The private-network switch of this computer against the test world: the
// real quorvel-network and quorvel-net of this computer in a namespace of
// its own, the machine nas served by quorveld in another, a router between
// them, and the person's app beside the control plane. The app turns the
// network on by itself once, the person turns it off and on again on the
// This computer tab, and programs of the computer reach the machine by its
// private name while it is on, and nothing of it is left while it is off.
// With a network behind the machine or a host of the internet added to the
// world, an admin's app approves what the machine offers, writes the rules
// for it and chooses the machine as the exit, and the computer's traffic
// goes where those say. Needs root.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/private_file.hpp"
#include "control/store/rules.hpp"
#include "crypto/device_key.hpp"
#include "desktop/privnet/dns_form.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/scroll_into_view.hpp"
#include "desktop/tests/session_bus.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/names/exits.hpp"
#include "mesh/names/subnets.hpp"
#include "mesh/network_map_cache.hpp"
#include "network/tests/exit_world.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using network::testing::ComputerService;
using network::testing::RoutedPair;

constexpr std::string_view switch_label = "Let all programs on this computer use my network";

// The computer, the machine and the world around them, and the app on
// carol's device "desk" whose network service is the computer's.
struct PrivateNetworkWorld {
  explicit PrivateNetworkWorld(RoutedPair& pair, proto::Role role = proto::Role::Member)
      : pair(pair), world(runtime.io().get_executor(), network::testing::world_at(pair.a + "1")) {
    runtime.block_on(world.ready());
    world.add_person("carol@example.com", role);
    desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
    nas_id = world_nas().id();
    nas_state = nas->state;
    // Only a rule for ports lets carol's devices reach the machine.
    auto locked = world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             quorvel::testing::must(proto::parse_port_ranges("1-65535"))};
    if (!store::store_add_port_rule(locked, world.network, rule)) throw std::runtime_error("no rule for nas");
  }
  quorvel::testing::WorldDevice& world_nas() {
    if (!nas) nas = runtime.block_on(world.join_machine("nas"));
    return *nas;
  }

  // The problem when something did not start; with `window` the app is
  // left to the test to start as a process.
  std::optional<std::string> start(bool window = false) {
    if (!daemon) daemon = runtime.block_on(network::testing::serve_machine_in(std::move(*nas), pair.machine));
    if (!runtime.block_on(network::testing::start_service(pair.computer, service)))
      return "the network service does not answer";
    if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
      return "could not write the app's key";
    runtime.block_on(desk.endpoint->close());
    if (window) return std::nullopt;
    return open_app();
  }

  // (Again) the app on carol's device; the problem when it does not link.
  std::optional<std::string> open_app() {
    app.reset();
    ServicePlaces places;
    places.service = service.client;
    places.helper_pipe = (service.dir / "no-helper").string();
    places.unit_files = {service.dir / "no-unit"};
    app = std::make_unique<testing::TestApp>(
        testing::AppOptions{.tray = tray, .endpoint = testing::ServedApp::every_address(), .service = places},
        desk.state);
    if (!app->frames_until([&] { return app->app->state.link.state.status == LinkStatus::connected; }))
      return fmt::format("the app did not link: {}: {}", link_badge(app->app->state.link.state).text,
                         app->app->state.link.state.text);
    return std::nullopt;
  }

  // nas's private IPv4 address and full name once the computer's map has it.
  std::optional<std::pair<std::string, std::string>> nas_address() {
    std::optional<std::pair<std::string, std::string>> out;
    app->frames_until(
        [&] {
          auto map = mesh::read_network_map(service.state, world.control_id());
          const proto::Peer* peer = map ? network::testing::peer_in(*map, nas_id) : nullptr;
          if (peer && peer->v4) out.emplace(peer->v4->to_string(), "nas." + map->label + ".quorvel");
          return out.has_value();
        },
        60s);
    return out;
  }

  // Frames until one ping from the computer to `to` is answered; the time
  // it took, or none within the minute.
  std::optional<std::chrono::milliseconds> frames_until_ping(const std::string& to, bool by_name = false) {
    const auto start = std::chrono::steady_clock::now();
    const std::string ping = "ping -n -c 1 -W 1 " + to;
    last.clear();
    const bool answered = app->frames_until(
        [&] {
          const std::string out = by_name ? pair.computer.in_ns_resolving(ping) : pair.computer.in_ns(ping);
          last = out;
          return out.find(" 0% packet loss") != std::string::npos;
        },
        60s);
    if (!answered) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  int stop() {
    app.reset();
    if (!service.program) return -1;
    service.program->signal(SIGTERM);
    const int service_status = service.program->wait();
    daemon->signal(SIGTERM);
    const int daemon_status = daemon->wait();
    runtime.block_on(world.stop());
    return service_status != 0 ? service_status : daemon_status;
  }

  // Machine nas's administrator at its shell: `quorveld` with these
  // arguments on its state folder; whether it succeeded.
  bool on_nas(const std::vector<std::string>& args) {
    std::vector<std::string> line{"--state-dir", nas_state.string()};
    line.insert(line.end(), args.begin(), args.end());
    const auto ran = quorvel::testing::run(nas_state, line, {}, "quorveld");
    if (ran.status != 0) ADD_FAILURE() << ran.err;
    return ran.status == 0;
  }

  RoutedPair& pair;
  // The app shows a tray icon (on the test's session bus).
  bool tray = false;
  // The last ping's output.
  std::string last;
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world;
  quorvel::testing::WorldDevice desk;
  std::optional<quorvel::testing::WorldDevice> nas;
  proto::EndpointId nas_id{};
  std::filesystem::path nas_state;
  ComputerService service;
  std::unique_ptr<quorvel::testing::Program> daemon;
  std::unique_ptr<testing::TestApp> app;
};

TEST(PrivateNetwork, TheSwitchBringsTheNetworkUpAndTakesItAway) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  RoutedPair pair;
  const std::string before = network::testing::settled_snapshot(pair.computer);
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair);
  if (auto problem = w.start()) FAIL() << *problem;
  auto& t = *w.app;
  auto& net = t.app->private_network;
  auto toasted = [&](std::string_view text) {
    for (const auto& toast : t.app->state.toasts)
      if (toast.text == text) return true;
    return false;
  };

  // A network on which nothing was decided: the app turns it on by itself,
  // and remembers the network.
  const std::string network = crypto::to_hex(w.world.net);
  ASSERT_TRUE(t.frames_until([&] { return net.status() && net.status()->on && net.switching == Switching::idle; }, 60s))
      << net.error.value_or("") << w.service.program->err();
  EXPECT_EQ(net.error, std::nullopt);
  EXPECT_EQ(t.app->state.settings.prefs.private_network, network);
  const auto nas = w.nas_address();
  ASSERT_TRUE(nas) << w.service.program->err();
  ASSERT_TRUE(w.frames_until_ping(nas->second, true)) << w.last << pair.computer.resolv_conf();

  // Off from the page: the tunnel, its routes and the resolver's settings go.
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(std::string(switch_label)) && t.ui.shows("On."); }))
      << "the tab does not show the switch on";
  ASSERT_TRUE(t.ui.click_on(*t.app, std::string(switch_label)));
  ASSERT_TRUE(t.frames_until([&] { return toasted(turned_off_text); }, 60s)) << net.error.value_or("");
  EXPECT_TRUE(t.frames_until([&] { return pair.computer.snapshot() == before; }, 30s)) << "before:\n"
                                                                                       << before << "\nafter:\n"
                                                                                       << pair.computer.snapshot();
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Off."); }));
  EXPECT_EQ(t.app->state.settings.prefs.private_network, network) << "turning it off is remembered too";

  // Started again, the app leaves it off on this network: the person
  // decided. The switch takes a click only once the link knows this
  // device, which it learns a moment after it connects.
  if (auto problem = w.open_app()) FAIL() << *problem;
  auto& again = *w.app;
  auto& net_again = again.app->private_network;
  ASSERT_TRUE(again.frames_until([&] { return net_again.service.has_value(); }));
  again.frame();
  EXPECT_FALSE(net_again.auto_tried);
  EXPECT_EQ(net_again.switching, Switching::idle);
  ASSERT_TRUE(net_again.status());
  EXPECT_FALSE(net_again.status()->on);
  again.app->state.events.push_back(app_event::OpenPage{Page::network});
  ASSERT_TRUE(again.frames_until([&] { return again.ui.shows("Off."); }));
  auto toasted_again = [&](std::string_view text) {
    for (const auto& toast : again.app->state.toasts)
      if (toast.text == text) return true;
    return false;
  };

  // On again: the first ping answered soon after the click.
  ASSERT_TRUE(again.frames_until([&] { return again.ui.click_on(*again.app, std::string(switch_label)); }));
  const auto first_ping = w.frames_until_ping(nas->first);
  ASSERT_TRUE(first_ping) << w.last << net_again.error.value_or("") << w.service.program->err();
  std::printf("the first ping answered %lld ms after the click on the switch\n",
              static_cast<long long>(first_ping->count()));
  EXPECT_TRUE(again.frames_until([&] { return toasted_again(turned_on_text); }));

  // An exit left by the tray that no machine offers: the service keeps the
  // choice, the page says it is not allowed now, and choosing Directly there
  // puts internet traffic back on this computer's own way.
  net_again.pending_exit = "nas";
  ASSERT_TRUE(again.frames_until([&] { return again.ui.shows("nas (not allowed now)"); }, 30s))
      << (net_again.exit ? net_again.exit->exit : std::string("no exit state"));
  EXPECT_TRUE(again.ui.shows("No exit can be used now"));
  ASSERT_TRUE(again.ui.click_on(*again.app, "nas (not allowed now)"));
  ASSERT_TRUE(again.frames_until([&] { return again.ui.shows("Directly (no exit)"); }));
  ASSERT_TRUE(again.ui.click_on(*again.app, "Directly (no exit)"));
  ASSERT_TRUE(again.frames_until([&] { return net_again.exit && net_again.exit->exit == "off"; }, 30s));
  EXPECT_FALSE(net_again.exit->sixth) << "no kill switch is left on";

  EXPECT_EQ(w.stop(), 0);
}

// The window as a person sees it once the app turned the private network
// on by itself: the This computer tab and the Names tab.
TEST(PrivateNetwork, TheTabsInTheWindow) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  RoutedPair pair;
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  if (auto problem = w.start(true)) FAIL() << *problem;
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, w.desk.state, {}, {"--page", "network"},
                          {{"QUORVEL_NETWORK_PIPE", w.service.client.path}});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  const auto on = w.runtime.block_on(network::testing::status_when(
      w.service.client, [](const mesh::ServiceStatus& s) { return s.on && s.ready; }, 60s));
  ASSERT_TRUE(on && on->ready) << app.log() << w.service.program->err();
  // The app's next refresh shows it.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(display.screenshot("desktop-this-computer"));
  // The wheel over the tab brings its lower cards into view: the picture
  // is taken again until it is no longer the top of the tab.
  const auto top = read_text_file(testing::artifacts_dir() / "desktop-this-computer.png");
  display.tool("/usr/bin/xdotool", {"mousemove", "800", "500", "click", "--repeat", "20", "5"});
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  bool scrolled = false;
  while (!scrolled && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(display.screenshot("desktop-this-computer-cards"));
    const auto now = read_text_file(testing::artifacts_dir() / "desktop-this-computer-cards.png");
    scrolled = top && now && *now != *top;
  }
  EXPECT_TRUE(scrolled);
  ASSERT_TRUE(hand_over_request(w.runtime, w.desk.state, {app_request::OpenPage{Page::names}}));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(display.screenshot("desktop-names"));
  ASSERT_TRUE(hand_over_request(w.runtime, w.desk.state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  EXPECT_EQ(w.stop(), 0);
}

// The computer's network service is on in another network of the control
// plane: the This computer tab shows the switch off and names that network,
// as the service's status names it (its membership holds only the id), in
// the window as in a picture. Needs root.
TEST(PrivateNetwork, AServiceOnInAnotherNetworkIsNamedOnTheTab) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  RoutedPair pair;
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair);
  const std::string home = w.world.create_network("home");
  if (auto problem = w.start(true)) FAIL() << *problem;
  const std::string ticket = quorvel::testing::World::text_of(w.world.ticket({}, quorvel::testing::Route::both, home));
  const ip::NetworkServiceRequest join = ip::service_request::Join{ticket};
  auto joined = w.runtime.block_on(mesh::ask_service_checked(w.service.client, join));
  ASSERT_TRUE(joined && *joined) << (joined ? "no answer" : joined.error().text()) << w.service.program->err();
  EXPECT_EQ((**joined).member->network, home);
  const auto named = w.runtime.block_on(network::testing::status_when(
      w.service.client, [](const mesh::ServiceStatus& s) { return s.on && s.network_name.has_value(); }, 60s));
  ASSERT_TRUE(named && named->on) << w.service.program->err();
  EXPECT_EQ(named->network_name, std::optional<std::string>("home"));

  if (auto problem = w.open_app()) FAIL() << *problem;
  auto& t = *w.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  const std::string notice = "It is connected to home now. Turning it on here moves it to this network.";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(notice); }, 30s));
  EXPECT_FALSE(t.ui.shows("On.")) << "the switch is off for this network";
  EXPECT_FALSE(t.app->private_network.auto_tried) << "a service of another network is not moved by itself";
  EXPECT_TRUE(testing::picture_in_window("this-computer-another-network",
                                         [&] { this_computer_tab(*t.app, *frame_context()); }));
  EXPECT_EQ(w.stop(), 0);
}

// The first name server of the computer's resolver settings: the network
// service's own once it is on.
std::string name_server(const net::testing::HelperWorld& computer) {
  const std::string conf = computer.resolv_conf();
  const auto at = conf.find("nameserver ");
  if (at == std::string::npos) return {};
  const auto from = at + std::string_view("nameserver ").size();
  return conf.substr(from, conf.find('\n', from) - from);
}

// An admin adds a name on the Names tab: the computer's name server answers
// it soon after the save, and stops once it is removed; a name of another
// network, an address that is none and a web address that is none are
// refused in the dialog, and nothing is saved.
TEST(PrivateNetwork, ANameAddedOnTheNamesTabIsAnsweredAtOnce) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("dig", "bind9-dnsutils");
  RoutedPair pair;
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  if (auto problem = w.start()) FAIL() << *problem;
  auto& t = *w.app;
  auto& net = t.app->private_network;
  ASSERT_TRUE(t.frames_until([&] { return net.status() && net.status()->ready; }, 60s)) << w.service.program->err();
  ASSERT_TRUE(w.nas_address());
  const std::string server = name_server(pair.computer);
  ASSERT_FALSE(server.empty()) << pair.computer.resolv_conf();

  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::names});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Add name"); })) << t.app->names.data.error.value_or("");
  const auto revision = t.app->names.data.value->revision;
  auto add = [&](DnsForm filled, const std::string& button) {
    EXPECT_TRUE(t.ui.click_on(*t.app, button));
    t.frame();
    auto* form = std::get_if<DnsForm>(&t.app->names.dialog);
    if (!form) return;
    filled.form_kind = form->form_kind;
    *form = filled;
    for (int i = 0; i < 3; ++i) t.frame();
    EXPECT_TRUE(t.ui.click_on(*t.app, button));
    // The dialog grows by the error box and is centred again.
    for (int i = 0; i < 3; ++i) t.frame();
  };
  struct Refused {
    const char* what;
    DnsForm form;
    std::string button;
    std::string says;
  };
  const std::vector<Refused> refusals = {
      {"another network's",
       {.main_text = "www.other.quorvel", .address_text = "10.9.8.7", .entry_target = 1},
       "Add name",
       "www.other.quorvel is not a name of this network: those end in office.quorvel"},
      {"not an address",
       {.main_text = "web", .address_text = "web.lan", .entry_target = 1},
       "Add name",
       "\"web.lan\" is not an IP address"},
      {"a web address that is not one",
       {.form_kind = DnsFormKind::server,
        .address_text = "1.1.1.1",
        .detail_text = "https://a b",
        .server_protocol = 2},
       "Add server",
       "is not a domain name"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    add(r.form, r.button);
    ASSERT_TRUE(t.app->names.form_error);
    EXPECT_NE(t.app->names.form_error->find(r.says), std::string::npos) << *t.app->names.form_error;
    EXPECT_FALSE(t.app->names.job) << "nothing is sent";
    EXPECT_TRUE(t.ui.click_on(*t.app, "Cancel"));
    EXPECT_TRUE(t.frames_until([&] { return std::holds_alternative<std::monostate>(t.app->names.dialog); }));
    t.frame();
  }
  EXPECT_EQ(t.app->names.data.value->revision, revision);

  add({.main_text = "web", .address_text = "10.9.8.7", .entry_target = 1}, "Add name");
  ASSERT_TRUE(t.frames_until([&] { return !t.app->names.job; })) << t.app->names.form_error.value_or("");
  EXPECT_EQ(t.app->names.form_error, std::nullopt);
  const auto saved = std::chrono::steady_clock::now();
  const std::string name = "web.office.quorvel";
  std::string answer;
  const bool answered = t.frames_until(
      [&] {
        answer = pair.computer.in_ns("dig +short +time=1 +tries=1 @" + server + " " + name + " A");
        return answer.find("10.9.8.7") != std::string::npos;
      },
      2s);
  EXPECT_TRUE(answered) << answer;
  std::printf(
      "the name server answered the new name %lld ms after the save\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved).count()));
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("web.office.quorvel") && t.ui.shows("10.9.8.7"); }));

  // Removed again: the name server stops answering it.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove web.office.quorvel"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Programs that use this name stop finding it."); }));
  for (int i = 0; i < 3; ++i) t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove"));
  ASSERT_TRUE(t.frames_until([&] { return std::holds_alternative<std::monostate>(t.app->names.dialog); }))
      << t.app->names.form_error.value_or("");
  EXPECT_TRUE(t.frames_until(
      [&] { return pair.computer.in_ns("dig +short +time=1 +tries=1 @" + server + " " + name + " A").empty(); }, 2s));
  EXPECT_TRUE(t.app->names.data.value->settings.records.empty());
  EXPECT_EQ(w.stop(), 0);
}

// Scrolls the Names tab to its HTTPS card.
void scroll_down(testing::TestApp& t) {
  (void)testing::scroll_into_view(t, "HTTPS for the network\u2019s machines", 0.3f);
}

// An admin serves a web app of the machine over HTTPS, all from the Names
// tab: HTTPS on, the serve dialog (which refuses a form without a target
// and a target that is a name), and the certificate the next admin's app
// signs. The computer then fetches the page by the machine's private name,
// trusting only the network's authority. Needs root.
TEST(PrivateNetwork, AMachineServesAWebAppOverHttpsSetUpFromTheApp) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  quorvel::testing::require_program("openssl", "openssl");
  RoutedPair pair;
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  w.runtime.block_on(w.world.sign(w.desk));
  // The machine's own administrator lets admins choose what it serves.
  const auto admins = quorvel::testing::run(
      w.nas->state, {"--state-dir", w.nas->state.string(), "https", "admins", "on"}, {}, "quorveld");
  ASSERT_EQ(admins.status, 0) << admins.err;
  // The web app: a page on the machine's loopback, in its namespace.
  quorvel::testing::TempDir site;
  {
    std::ofstream page(site.path() / "index.html");
    page << "hello from nas over https\n";
  }
  quorvel::testing::Program web(site.path(),
                                {"netns", "exec", pair.machine.ns().name(), "python3", "-m", "http.server", "3100",
                                 "--bind", "127.0.0.1", "--directory", site.path().string()},
                                {}, "/usr/sbin/ip");
  if (auto problem = w.start()) FAIL() << *problem;
  auto* t = w.app.get();
  auto toasted = [&](std::string_view text) {
    for (const auto& toast : t->app->state.toasts)
      if (toast.text == text) return true;
    return false;
  };
  auto& https = t->app->names.https;
  auto names_tab = [&] {
    t->app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::names});
    return t->frames_until([&] { return t->ui.shows("HTTPS for the network\u2019s machines"); }, 60s);
  };
  ASSERT_TRUE(names_tab()) << https.data.error.value_or("");
  scroll_down(*t);
  ASSERT_TRUE(t->ui.click_on(*t->app, "HTTPS for the network\u2019s machines"));
  ASSERT_TRUE(t->frames_until([&] { return toasted("HTTPS is on: machines get certificates within minutes"); }));
  ASSERT_TRUE(t->frames_until([&] { return https.data.value && https.data.value->https_on && !https.data.job; }));
  scroll_down(*t);
  ASSERT_TRUE(t->frames_until([&] { return t->ui.shows("Serve over HTTPS\u2026"); }));
  ASSERT_TRUE(testing::scroll_into_view(*t, "Serve over HTTPS\u2026"));
  ASSERT_TRUE(t->ui.click_on(*t->app, "Serve over HTTPS\u2026"));
  ASSERT_TRUE(t->frames_until([&] { return t->ui.shows("Where requests go"); }));
  ASSERT_TRUE(https.form);
  EXPECT_EQ(https.form->machine, "nas");

  // The name is chosen in its drop-down, greyed "Name" until then, and
  // stays when the same machine is chosen again.
  EXPECT_FALSE(https.form->name);
  // The dialog settles on its size and place first.
  for (int i = 0; i < 3; ++i) t->frame();
  ASSERT_TRUE(t->ui.click_on(*t->app, "Name"));
  t->frame();
  ASSERT_TRUE(t->ui.click_on(*t->app, "(its own name)"));
  const auto own_name = https.form->name;
  ASSERT_TRUE(own_name);
  t->frame();
  ASSERT_TRUE(t->ui.click_on(*t->app, "nas"));
  t->frame();
  ASSERT_TRUE(t->ui.click_on(*t->app, "nas"));
  EXPECT_EQ(https.form->machine, "nas");
  EXPECT_EQ(https.form->name, own_name) << "the same machine chosen again lost the name";
  // What follows serves under the machine's own name, as none chosen does.
  https.form->name.reset();
  t->frame();

  // The form's refusals keep the dialog open and send nothing.
  struct Refused {
    std::string target, host, says;
  };
  const std::vector<Refused> refusals = {
      {"", "bad host", "Say where requests go"},
      {"web.lan:80", "", "Admins choose a port or an address; a name is for the machine\u2019s administrator"},
      {"3100", "two words", "cannot be a Host header"},
  };
  auto serve_clickable = [] {
    for (const auto& item : drawn_items())
      if (item.label == "Serve") return item.clickable;
    return false;
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.says);
    https.form->target = r.target;
    https.form->host = r.host;
    for (int i = 0; i < 3; ++i) t->frame();
    EXPECT_TRUE(t->ui.shows(r.says));
    EXPECT_FALSE(serve_clickable()) << "the dialog's Serve waits for a sound form";
    EXPECT_TRUE(https.form) << "the dialog stays open";
    EXPECT_FALSE(https.job) << "nothing is sent";
  }
  https.form->target = "3100";
  https.form->host.clear();
  for (int i = 0; i < 3; ++i) t->frame();
  ASSERT_TRUE(serve_clickable());
  ASSERT_TRUE(t->ui.click_on(*t->app, "Serve"));
  ASSERT_TRUE(t->frames_until([&] {
    return toasted("Saved: the machine serves it once its administrator lets admins choose");
  })) << (https.job ? "still saving" : "");
  EXPECT_FALSE(https.form);

  // The machine asks for its certificate; this app's link made its
  // authority pass when it connected, before HTTPS was on, so the next
  // admin's app to start is the one that signs.
  const std::string asked = "asked for nas.office.quorvel; the next admin's app signs it";
  auto page_shows = [&](const std::string& text) {
    return t->frames_until(
        [&] {
          auto& section = t->app->names.https;
          if (!section.data.job) section.data.wanted = true;
          scroll_down(*t);
          return t->ui.shows(text);
        },
        90s);
  };
  scroll_down(*t);
  ASSERT_TRUE(page_shows(asked)) << (https.data.value && !https.data.value->machines.empty()
                                         ? https.data.value->machines.front().second
                                         : https.data.error.value_or("no machines"));
  if (auto problem = w.open_app()) FAIL() << *problem;
  t = w.app.get();
  auto& signed_https = t->app->names.https;
  ASSERT_TRUE(names_tab());
  scroll_down(*t);
  const bool signed_nas = t->frames_until(
      [&] {
        if (!signed_https.data.job) signed_https.data.wanted = true;
        scroll_down(*t);
        return t->ui.shows("nas.office.quorvel until ");
      },
      90s);
  ASSERT_TRUE(signed_nas) << (signed_https.data.value && !signed_https.data.value->machines.empty()
                                  ? signed_https.data.value->machines.front().second
                                  : signed_https.data.error.value_or("no machines"));
  EXPECT_TRUE(t->ui.shows("Authority of "));

  // The network's authority as the rules hold it: curl trusts only it.
  const auto rules = w.world.kept(w.desk);
  ASSERT_TRUE(rules && rules->document.https.authorities.size() == 1);
  quorvel::testing::TempDir trust;
  {
    const auto& der = rules->document.https.authorities[0].cert;
    std::ofstream out(trust.path() / "ca.der", std::ios::binary);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  const auto pem = quorvel::testing::run(
      trust.path(),
      {"x509", "-inform", "der", "-in", (trust.path() / "ca.der").string(), "-out", (trust.path() / "ca.pem").string()},
      {}, "/usr/bin/openssl");
  ASSERT_EQ(pem.status, 0) << pem.err;
  const std::string curl =
      "curl -sS --max-time 5 --cacert " + (trust.path() / "ca.pem").string() + " https://nas.office.quorvel/";
  std::string fetched;
  const bool served = t->frames_until(
      [&] {
        fetched = pair.computer.in_ns_resolving(curl + " 2>&1");
        return fetched.find("hello from nas over https") != std::string::npos;
      },
      90s);
  EXPECT_TRUE(served) << fetched;
  // The machine reports what it serves; the page says so.
  EXPECT_TRUE(page_shows("Serving")) << "no serving badge";
  EXPECT_TRUE(t->ui.shows("https://nas.office.quorvel \u2192 3100"));
  web.signal(SIGTERM);
  (void)web.wait();
  EXPECT_EQ(w.stop(), 0);
}

// What the host at `url` says to the computer: "hello from ..., you are"
// and the address it sees the computer come from; empty when nothing
// answers within 3 seconds.
std::string fetched_by_computer(RoutedPair& pair, const std::string& url) {
  return pair.computer.in_ns("curl -s -m 3 " + url);
}

bool toasted(const testing::TestApp& t, std::string_view text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

// Clicks the button labelled `button` of the row that shows `text`: the
// one drawn nearest to it from above or below.
bool click_beside(testing::TestApp& t, const std::string& text, const std::string& button) {
  const DrawnItem* row = nullptr;
  for (const auto& item : drawn_items())
    if (item.label.find(text) != std::string::npos) row = &item;
  if (!row) return false;
  const DrawnItem* nearest = nullptr;
  auto distance = [&](const DrawnItem& item) {
    return std::abs((item.min.y + item.max.y) - (row->min.y + row->max.y));
  };
  for (const auto& item : drawn_items())
    if (item.clickable && item.label.find(button) != std::string::npos &&
        (!nearest || distance(item) < distance(*nearest)))
      nearest = &item;
  if (!nearest) return false;
  const DrawnItem target = *nearest;
  t.ui.click(*t.app, (target.min.x + target.max.x) / 2, (target.min.y + target.max.y) / 2);
  return true;
}

// Opens nas's details on the Machines page, once the offers it makes have
// reached the admin's app and its details show `line`.
bool details_of_nas_show(testing::TestApp& t, const std::string& line) {
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  return t.frames_until(
      [&] {
        if (!t.app->machines.details) {
          t.ui.click_on(*t.app, "Details of nas");
          return false;
        }
        if (!t.app->machines.offers.job) t.app->machines.offers.wanted = true;
        return testing::details_are_whole(t) && testing::scroll_into_view(t, line);
      },
      60s);
}

// An admin makes machine nas an exit, all from the app: nas's
// administrator offers it, the admin approves it in nas's details and lets
// themselves leave through it on the Access page, and chooses it in the
// tray. A host of the internet then sees the computer's conversations come
// from nas, and the tray and the This computer tab say so; the host next to
// the computer is reached only once the tab's switch lets the local network
// be reached directly, and Any exit leaves through nas too. The rule's
// removal stops internet traffic (the kill switch) instead of letting it
// leave directly; Directly in the tray gives the computer back its routes,
// rules and resolver as they were before the exit was chosen. Needs root.
TEST(PrivateNetwork, AnExitApprovedAndChosenInTheAppCarriesInternetTrafficUntilItIsTurnedOff) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  RoutedPair pair;
  pair.add_internet(8000);
  pair.add_local_host(8000);
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  testing::SessionBus bus;
  const auto commands = bus.dir() / "commands";
  auto watcher = bus.start("tray_watcher.py", {commands.string()});
  ASSERT_TRUE(watcher->wait_for_lines(1, 30s)) << watcher->err();
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  w.tray = true;
  w.runtime.block_on(w.world.sign(w.desk));
  ASSERT_TRUE(w.on_nas({"exit", "offer"}));
  if (auto problem = w.start()) FAIL() << *problem;
  auto& t = *w.app;
  auto& net = t.app->private_network;
  ASSERT_TRUE(t.frames_until([&] { return net.status() && net.status()->ready; }, 60s)) << w.service.program->err();
  const std::string url = "http://" + std::string(RoutedPair::internet_host) + ":8000/";
  const std::string directly = "hello from the internet, you are " + pair.a + "2\n";
  const std::string through_nas = "hello from the internet, you are " + pair.b + "2\n";
  const std::string local = "http://" + std::string(RoutedPair::local_host) + ":8000/";
  const std::string next_to = "hello from the local network, you are 192.168.50.1\n";
  EXPECT_EQ(fetched_by_computer(pair, url), directly);
  EXPECT_EQ(fetched_by_computer(pair, local), next_to);

  // Approved in nas's details.
  ASSERT_TRUE(details_of_nas_show(t, "It offers to be an exit, and waits for an answer."))
      << t.app->machines.offers.error.value_or("");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Approve"));
  ASSERT_TRUE(t.frames_until([&] { return toasted(t, "nas is an exit now"); }, 30s));
  ASSERT_TRUE(details_of_nas_show(t, "Approved. Nobody can use it before a rule allows it."));

  // The rule on the Access page: the admin may leave through nas.
  auto& exits = t.app->exit_offers;
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Add a rule for exits"); })) << exits.view.error.value_or("");
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add a rule for exits"));
  ASSERT_TRUE(t.frames_until([&] { return exits.form.has_value(); }));
  exits.form->who = "user:carol@example.com";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.click_on(*t.app, "Any exit"); }));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.click_on(*t.app, "nas"); }));
  ASSERT_TRUE(t.frames_until([&] { return exits.form && exits.form->via == "nas"; }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add"));
  ASSERT_TRUE(t.frames_until([&] { return !exits.form && exits.view.value && exits.view.value->rules.size() == 1; }))
      << (exits.form ? exits.form->error.value_or("") : "");
  EXPECT_TRUE(t.ui.shows("may leave through nas"));

  // The tray offers nas once the computer's service may use it; nothing
  // is routed until it is chosen.
  auto tray_entry = [&](const std::string& label) -> std::optional<nlohmann::json> {
    const auto layout = testing::last_event(*watcher, "layout");
    const auto* menu = layout ? testing::item_labelled((*layout)["items"], "Internet through") : nullptr;
    const auto* entry = menu ? testing::item_labelled((*menu)["children"], label) : nullptr;
    if (!entry) return std::nullopt;
    return *entry;
  };
  ASSERT_TRUE(t.frames_until([&] { return tray_entry("nas").has_value(); }, 60s)) << watcher->out();
  const std::string before = network::testing::settled_snapshot(pair.computer);
  EXPECT_EQ(fetched_by_computer(pair, url), directly);
  std::ofstream(commands, std::ios::app) << "click Internet through > nas\n";
  ASSERT_TRUE(t.frames_until([&] { return net.exit && net.exit->fourth == std::optional<std::string>("nas"); }, 60s))
      << (net.exit ? net.exit->exit : "no exit state") << w.service.program->err();
  std::string fetched;
  EXPECT_TRUE(t.frames_until([&] { return (fetched = fetched_by_computer(pair, url)) == through_nas; }, 60s))
      << fetched << w.daemon->err();
  EXPECT_TRUE(t.frames_until([&] { return tray_entry("nas") && (*tray_entry("nas"))["toggle"] == 1; }))
      << watcher->out();
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("Internet traffic leaves through nas."); }));
  // nas chosen again on the tab: the service is asked for nothing.
  ASSERT_TRUE(t.frames_until([&] { return !net.exits_job; }));
  ASSERT_TRUE(testing::scroll_into_view(t, "nas"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "nas"));
  t.frame();
  ASSERT_TRUE(t.ui.shows("Any exit that is there")) << "the drop-down is not open";
  ASSERT_TRUE(t.ui.click_on(*t.app, "nas"));
  EXPECT_FALSE(net.exits_job) << "the exit it has was asked for again";
  t.frame();

  // The host next to the computer: out of reach while the exit is used,
  // until the local network is reached directly.
  EXPECT_EQ(fetched_by_computer(pair, local), "");
  ASSERT_TRUE(testing::scroll_into_view(t, "Reach my local network directly"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Reach my local network directly"));
  ASSERT_TRUE(t.frames_until([&] { return net.exit && net.exit->lan && !net.exits_job; }, 30s));
  EXPECT_TRUE(t.frames_until([&] { return (fetched = fetched_by_computer(pair, local)) == next_to; }, 30s)) << fetched;
  EXPECT_EQ(fetched_by_computer(pair, url), through_nas);

  // Any exit, in the tray: nas is the only one there.
  std::ofstream(commands, std::ios::app) << "click Internet through > Any exit that is there\n";
  ASSERT_TRUE(t.frames_until([&] { return net.exit && net.exit->exit == "any"; }, 30s));
  EXPECT_TRUE(t.frames_until([&] { return net.exit->fourth == std::optional<std::string>("nas"); }, 30s));
  EXPECT_TRUE(t.frames_until([&] {
    const auto any = tray_entry("Any exit that is there"), nas = tray_entry("nas");
    return any && nas && (*any)["toggle"] == 1 && (*nas)["toggle"] == 0;
  })) << watcher->out();
  EXPECT_EQ(fetched_by_computer(pair, url), through_nas);

  // The rule removed on the Access page: nas may no longer carry it, and
  // the kill switch keeps it from leaving directly.
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("may leave through nas"); }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Nobody yet."); }, 30s)) << exits.view.error.value_or("");
  ASSERT_TRUE(t.frames_until([&] { return net.exit && !net.exit->fourth && net.exit->sixth; }, 60s))
      << (net.exit ? net.exit->exit : "no exit state");
  EXPECT_TRUE(t.frames_until([&] { return (fetched = fetched_by_computer(pair, url)).empty(); }, 30s)) << fetched;
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("the kill switch stops internet traffic"); }));

  // Directly, in the tray: all is as before the exit was chosen.
  ASSERT_TRUE(t.frames_until([&] { return tray_entry("Directly (no exit)").has_value(); }));
  std::ofstream(commands, std::ios::app) << "click Internet through > Directly (no exit)\n";
  ASSERT_TRUE(t.frames_until([&] { return net.exit && net.exit->exit == "off" && !net.exit->sixth; }, 60s));
  EXPECT_TRUE(t.frames_until([&] { return pair.computer.snapshot() == before; }, 30s)) << "before:\n"
                                                                                       << before << "\nafter:\n"
                                                                                       << pair.computer.snapshot();
  EXPECT_EQ(fetched_by_computer(pair, url), directly);
  // No exit may be chosen now: the tab has no exit part any more.
  EXPECT_TRUE(t.frames_until([&] { return !t.ui.shows("Internet through"); }));
  EXPECT_TRUE(t.ui.shows("Let all programs on this computer use my network"));
  EXPECT_EQ(w.stop(), 0);
}

// An admin lets the computer reach a network behind machine nas, all from
// the app: nas's administrator offers it, the admin approves it on its card
// on the Machines page and, from nas's details, writes a rule for one port
// of a host there on the Access page. The computer reaches that port and no
// other, not while networks behind machines are turned off on its This
// computer tab; the rule's removal closes it again. Needs root.
TEST(PrivateNetwork, ANetworkBehindAMachineApprovedOnItsCardIsReachedWhereARuleAllows) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  RoutedPair pair;
  pair.add_lan({8080, 9090});
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  w.runtime.block_on(w.world.sign(w.desk));
  if (auto problem = w.start()) FAIL() << *problem;
  auto& t = *w.app;
  auto& net = t.app->private_network;
  ASSERT_TRUE(t.frames_until([&] { return net.status() && net.status()->ready; }, 60s)) << w.service.program->err();
  const std::string network(RoutedPair::lan_network), host(RoutedPair::lan_host);
  const std::string allowed = "http://" + host + ":8080/", other = "http://" + host + ":9090/";
  // Through nas, the host sees nas's own address on that network.
  const std::string answer = "hello from the lan, you are 192.168.77.1\n";
  EXPECT_EQ(fetched_by_computer(pair, allowed), "") << "the network is reached before it is offered";

  // Offered while nas runs; its card waits on the Machines page.
  ASSERT_TRUE(w.on_nas({"subnet", "offer", network}));
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  const std::string card = "nas offers " + network;
  ASSERT_TRUE(t.frames_until(
      [&] {
        if (!t.app->machines.offers.job) t.app->machines.offers.wanted = true;
        return t.ui.shows(card);
      },
      60s))
      << t.app->machines.offers.error.value_or("") << w.daemon->err();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Approve"));
  ASSERT_TRUE(t.frames_until([&] { return toasted(t, network + " behind nas is approved"); }, 30s));
  EXPECT_TRUE(t.frames_until([&] { return !t.ui.shows(card); }));
  EXPECT_EQ(fetched_by_computer(pair, allowed), "") << "reached before a rule allows it";

  // From nas's details to the Access page, with the rule begun there.
  ASSERT_TRUE(details_of_nas_show(t, "Approved. Nobody can use it until a rule allows something there."));
  ASSERT_TRUE(testing::scroll_into_view(t, "Add a rule"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Add a rule"));
  auto& page = t.app->access;
  ASSERT_TRUE(t.frames_until([&] { return page.form && t.ui.shows("Save rule"); }));
  EXPECT_EQ(page.form->behind, network);
  page.form->person = "carol@example.com";
  page.form->behind = host;
  page.form->ports = "8080";
  const std::string sentence = "carol@example.com can use the port 8080 of " + host;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(sentence) && t.ui.shows("Now: carol@example.com through nas"); }));
  // The dialog grows by the lines it added and is centred again.
  for (int i = 0; i < 4; ++i) t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Save rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.form || page.form->error; }, 30s))
      << (page.form->job ? "still saving" : "not saved");
  ASSERT_FALSE(page.form) << *page.form->error;

  // The computer reaches the rule's port there, and only that one.
  std::string fetched;
  EXPECT_TRUE(t.frames_until([&] { return (fetched = fetched_by_computer(pair, allowed)) == answer; }, 60s))
      << fetched << w.daemon->err() << w.service.program->err();
  EXPECT_EQ(fetched_by_computer(pair, other), "");
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  // The computer routes the rule's host there, not the whole network.
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows(host) && t.ui.shows("through nas"); }));

  // Networks behind machines turned off on the tab: the computer no longer
  // routes there; on again, it does.
  const std::string routes = "ip route show table all";
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on again" : "off");
    ASSERT_TRUE(t.ui.click_on(*t.app, "Use networks behind my machines"));
    ASSERT_TRUE(t.frames_until([&] { return net.subnets && net.subnets->subnets == on && !net.subnets_job; }, 30s));
    EXPECT_TRUE(t.frames_until(
        [&] { return (pair.computer.in_ns(routes).find(host + " dev quorvel0") != std::string::npos) == on; }, 30s))
        << pair.computer.in_ns(routes);
    EXPECT_TRUE(t.frames_until([&] { return (fetched_by_computer(pair, allowed) == answer) == on; }, 60s));
    EXPECT_EQ(t.ui.shows("through nas"), on);
  }

  // The rule removed on the Access page: the port closes again.
  t.app->state.events.push_back(app_event::OpenPage{Page::access});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(sentence); }));
  ASSERT_TRUE(click_beside(t, sentence, "Remove this rule"));
  ASSERT_TRUE(t.frames_until([&] { return page.port_removal && t.ui.shows("Remove this rule?"); }));
  ASSERT_TRUE(std::holds_alternative<mesh::rules::SubnetRule>(page.port_removal->rule)) << "another rule's removal";
  for (int i = 0; i < 4; ++i) t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove rule"));
  ASSERT_TRUE(t.frames_until([&] { return !page.port_removal || page.port_removal->error; }, 30s));
  ASSERT_FALSE(page.port_removal) << *page.port_removal->error;
  EXPECT_TRUE(t.frames_until([&] { return !t.ui.shows(sentence); }));
  EXPECT_TRUE(t.frames_until([&] { return fetched_by_computer(pair, allowed).empty(); }, 30s));
  EXPECT_EQ(fetched_by_computer(pair, other), "");
  EXPECT_EQ(w.stop(), 0);
}

// Until `ask` holds, asking every 100 ms, at most a minute.
template <class Ask>
bool asked_until(Ask ask) {
  for (int i = 0; i < 600; ++i) {
    if (ask()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// nas approved as an exit by the admin, with a rule that lets carol leave
// through it.
void let_carol_leave_through_nas(PrivateNetworkWorld& w, const mesh::names::Link& admin) {
  auto exit = w.runtime.block_on(mesh::names::approve_exit(admin, w.nas_id, 20s));
  ASSERT_TRUE(exit) << exit.error().text();
  const proto::Selector carol = proto::selector::User{"carol@example.com"};
  auto rule = w.runtime.block_on(mesh::names::add_exit_rule(admin, {carol, proto::selector::Device{"nas"}}, 20s));
  ASSERT_TRUE(rule) << rule.error().text();
}

// nas, its daemon started in its namespace under signed rules, offers to be
// an exit, and the admin approves it for carol.
void serve_nas_as_carols_exit(PrivateNetworkWorld& w) {
  w.runtime.block_on(w.world.sign(w.desk));
  ASSERT_TRUE(w.on_nas({"exit", "offer"}));
  w.daemon = w.runtime.block_on(network::testing::serve_machine_in(std::move(*w.nas), w.pair.machine));
  const mesh::names::Link admin{w.desk.client, w.world.net};
  ASSERT_TRUE(asked_until([&] {
    auto exits = w.runtime.block_on(mesh::names::ask_exits(admin, 20s));
    return exits && exits->size() == 1;
  })) << w.daemon->err();
  ASSERT_NO_FATAL_FAILURE(let_carol_leave_through_nas(w, admin));
}

// Once the computer's network service is on beside `app`, nas is chosen as
// its exit.
void choose_nas_once_on(PrivateNetworkWorld& w, const testing::RunningApp& app) {
  const auto on = w.runtime.block_on(network::testing::status_when(
      w.service.client, [](const mesh::ServiceStatus& s) { return s.on && s.ready; }, 60s));
  ASSERT_TRUE(on && on->ready) << app.log() << w.service.program->err();
  auto chosen = w.runtime.block_on(mesh::set_service_exit(w.service.client, "nas"));
  ASSERT_TRUE(chosen && *chosen);
}

// The window as a person sees it with nas as the computer's exit and the
// network behind nas in use, both decided beforehand: the This computer
// tab, the Machines page with a second network that nas offers waiting for
// an answer, and the Access page with the rules for both.
TEST(PrivateNetwork, TheExitAndTheNetworkBehindTheMachineInTheWindow) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  RoutedPair pair;
  pair.add_lan({8080});
  pair.add_internet(8000);
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  w.runtime.block_on(w.world.sign(w.desk));
  const auto lan = *proto::Subnet::parse(std::string(RoutedPair::lan_network));
  ASSERT_TRUE(w.on_nas({"exit", "offer"}));
  ASSERT_TRUE(w.on_nas({"subnet", "offer", lan.to_string()}));
  ASSERT_TRUE(w.on_nas({"subnet", "offer", "192.168.78.0/24"}));
  w.daemon = w.runtime.block_on(network::testing::serve_machine_in(std::move(*w.nas), pair.machine));
  const mesh::names::Link admin{w.desk.client, w.world.net};
  ASSERT_TRUE(asked_until([&] {
    auto exits = w.runtime.block_on(mesh::names::ask_exits(admin, 20s));
    auto subnets = w.runtime.block_on(mesh::names::list_subnets(admin, 20s));
    return exits && exits->size() == 1 && subnets && subnets->offers.size() == 2;
  })) << w.daemon->err();
  auto approved = w.runtime.block_on(mesh::names::approve_subnet(admin, w.nas_id, lan, 20s));
  ASSERT_TRUE(approved) << approved.error().text();
  const proto::Selector carol = proto::selector::User{"carol@example.com"};
  auto rule = w.runtime.block_on(mesh::names::add_subnet_rule(
      admin, {carol, *proto::Subnet::parse(std::string(RoutedPair::lan_host) + "/32"), proto::Ports{{{8080, 8080}}}},
      20s));
  ASSERT_TRUE(rule) << rule.error().text();
  ASSERT_NO_FATAL_FAILURE(let_carol_leave_through_nas(w, admin));

  if (auto problem = w.start(true)) FAIL() << *problem;
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, w.desk.state, {}, {"--page", "network"},
                          {{"QUORVEL_NETWORK_PIPE", w.service.client.path}});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  ASSERT_NO_FATAL_FAILURE(choose_nas_once_on(w, app));
  ASSERT_TRUE(asked_until([&] {
    auto state = w.runtime.block_on(mesh::ask_service_exit(w.service.client, ip::service_request::GetExit{}));
    return state && *state && (*state)->fourth == std::optional<std::string>("nas");
  }));
  // The app's next refresh shows it; the wheel brings the exit into view.
  std::this_thread::sleep_for(2500ms);
  display.tool("/usr/bin/xdotool", {"mousemove", "800", "500", "click", "--repeat", "6", "5"});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(display.screenshot("desktop-this-computer-exit"));
  ASSERT_TRUE(hand_over_request(w.runtime, w.desk.state, {app_request::OpenPage{Page::machines}}));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(display.screenshot("desktop-machines-network-offer"));
  ASSERT_TRUE(hand_over_request(w.runtime, w.desk.state, {app_request::OpenPage{Page::access}}));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(display.screenshot("desktop-access-network-and-exit-rules"));
  ASSERT_TRUE(hand_over_request(w.runtime, w.desk.state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  EXPECT_EQ(w.stop(), 0);
}

// The exit's real state on the This computer tab. While nas carries the
// computer's internet traffic, an address that is no address of the
// internet (a documentation one) is refused at once and the service's log
// says why. Then nas's daemon stops: within seconds the tab no longer says
// that traffic leaves through nas but that the kill switch stops it, and
// says so all the while the computer's programs keep trying (each try makes
// a new connection to nas); nas back, the tab says so again. Needs root.
TEST(PrivateNetwork, AnExitThatStopsIsShownStoppedWithinSecondsAndWhileProgramsKeepTrying) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  RoutedPair pair;
  pair.add_internet(8000);
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  ASSERT_NO_FATAL_FAILURE(serve_nas_as_carols_exit(w));

  if (auto problem = w.start(true)) FAIL() << *problem;
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, w.desk.state, {}, {"--page", "network"},
                          {{"QUORVEL_NETWORK_PIPE", w.service.client.path}});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  ASSERT_NO_FATAL_FAILURE(choose_nas_once_on(w, app));
  std::optional<ip::service_answer::ExitState> state;
  auto exit_state = [&] {
    auto asked = w.runtime.block_on(mesh::ask_service_exit(w.service.client, ip::service_request::GetExit{}));
    if (asked && *asked) state = **asked;
    return state;
  };
  auto shown = [&] {
    return state ? fmt::format("through={} problem={}", state->fourth.value_or("-"), state->seventh.value_or("-"))
                 : std::string("no state");
  };
  const std::string url = "http://" + std::string(RoutedPair::internet_host) + ":8000/";
  const std::string through_nas = "hello from the internet, you are " + pair.b + "2\n";
  std::string fetched;
  ASSERT_TRUE(asked_until([&] { return (fetched = fetched_by_computer(pair, url)) == through_nas; })) << fetched;
  ASSERT_TRUE(exit_state() && state->fourth == std::optional<std::string>("nas")) << shown();
  // The app's next refresh shows it; the wheel brings the exit into view.
  std::this_thread::sleep_for(2500ms);
  display.tool("/usr/bin/xdotool", {"mousemove", "800", "500", "click", "--repeat", "6", "5"});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(display.screenshot("desktop-exit-in-use"));

  // An address of the documentation's: no exit leads there, and the
  // service's log says so where the program meets a refusal.
  const std::string refused = pair.computer.in_ns("curl -sS -m 3 http://198.51.100.7/ 2>&1");
  EXPECT_EQ(refused.find("hello"), std::string::npos) << refused;
  EXPECT_TRUE(asked_until([&] {
    return w.service.program->err().find(
               "not sent through the exit: it is not an address on the internet address=198.51.100.7") !=
           std::string::npos;
  })) << w.service.program->err();

  // nas stops: the computer's traffic stops with it, and within seconds its
  // service no longer names nas as the way out.
  w.daemon->signal(SIGTERM);
  EXPECT_EQ(w.daemon->wait(), 0) << w.daemon->err();
  const auto stopped = std::chrono::steady_clock::now();
  const std::string& silent = network::testing::exit_silent_text;
  ASSERT_TRUE(asked_until([&] { return exit_state() && !state->fourth; })) << shown();
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(state->seventh, std::optional<std::string>(silent)) << shown();
  // Programs keep trying for longer than a connection to nas takes to fail:
  // nothing leaves, and the state stays.
  const auto until = std::chrono::steady_clock::now() + 25s;
  bool kept = true;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(fetched_by_computer(pair, url), "");
    if (!exit_state() || state->fourth || state->seventh != std::optional<std::string>(silent)) kept = false;
  }
  EXPECT_TRUE(kept) << shown();
  // The tab shows it after its next refresh.
  std::this_thread::sleep_for(11s);
  EXPECT_TRUE(display.screenshot("desktop-exit-stopped"));

  // nas back: traffic leaves through it again, and the state says so.
  w.daemon = network::testing::machine_program(w.nas_state, pair.machine);
  EXPECT_TRUE(asked_until([&] { return (fetched = fetched_by_computer(pair, url)) == through_nas; }))
      << fetched << w.daemon->err();
  EXPECT_TRUE(asked_until([&] { return exit_state() && state->fourth == std::optional<std::string>("nas"); }))
      << shown();
  ASSERT_TRUE(hand_over_request(w.runtime, w.desk.state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  EXPECT_EQ(w.stop(), 0);
}

// The exit part of the This computer tab against the service it shows,
// with nas as the computer's exit while a program of the computer keeps
// asking the internet. nas stops three ways (killed, its link down,
// stopped) and comes back: each time the tab says what the service says
// within moments of the service, not at the page's next refresh of its
// own. quorvel-net stopped as its unit stops it: the tab says that its kill
// switch stops internet traffic and how to bring it back, not that traffic
// leaves through nas, and names quorvel-net as what does not run; after the
// restore it offers, the traffic leaves directly and the tab says so, until
// quorvel-net is back. While the service waits for a map with quorvel-net
// running, the tab does not say that quorvel-net does not run. Stopped
// again, the tab tells the kill switch still once Directly is chosen;
// quorvel-net back, the traffic leaves directly and the tab says so. While
// an exit is chosen the tab says that turning the private network off ends
// its use. Needs root.
TEST(PrivateNetwork, TheExitPartSaysWhatTheServiceKnowsAtOnceAndWhatHoldsTheTrafficWhileQuorvelNetIsGone) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  using Steady = std::chrono::steady_clock;
  RoutedPair pair;
  pair.add_internet(8000);
  ASSERT_TRUE(pair.start());
  p2p::testing::InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  PrivateNetworkWorld w(pair, proto::Role::Admin);
  ASSERT_NO_FATAL_FAILURE(serve_nas_as_carols_exit(w));
  if (auto problem = w.start()) FAIL() << *problem;
  auto& t = *w.app;
  auto& net = t.app->private_network;
  ASSERT_TRUE(t.frames_until([&] { return net.status() && net.status()->ready; }, 60s)) << w.service.program->err();
  auto chosen = w.runtime.block_on(mesh::set_service_exit(w.service.client, "nas"));
  ASSERT_TRUE(chosen && *chosen);
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  const std::string through_nas = "Internet traffic leaves through nas.";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(through_nas); }, 60s)) << w.service.program->err();
  EXPECT_TRUE(t.ui.shows("sets this back to Directly (no exit)."));
  const std::string url = "http://" + std::string(RoutedPair::internet_host) + ":8000/";
  const auto asking = network::testing::ask_the_internet(w.service, pair);
  // The page's own cadence after the app's change at its start is over.
  ASSERT_TRUE(t.frames_until([&] { return !net.last_change || Steady::now() - *net.last_change > 11s; }, 20s));

  std::optional<ip::service_answer::ExitState> state;
  auto service_says = [&](auto holds) {
    return [&, holds] {
      auto asked = w.runtime.block_on(mesh::ask_service_exit(w.service.client, ip::service_request::GetExit{}));
      if (asked && *asked) state = **asked;
      return state && holds(*state);
    };
  };
  // How long after the service the tab showed `text` (the service asked
  // every 100 ms, the tab looked at every frame); none when either did not
  // within the minute.
  auto tab_lag = [&](auto service_holds, const std::string& text) -> std::optional<double> {
    std::optional<Steady::time_point> service, tab;
    auto next_ask = Steady::now();
    t.frames_until(
        [&] {
          const auto now = Steady::now();
          if (!service && now >= next_ask) {
            if (service_holds()) service = now;
            next_ask = now + 100ms;
          }
          if (!tab && t.ui.shows(text)) tab = now;
          return service && tab;
        },
        60s);
    if (!service || !tab) return std::nullopt;
    return std::max(0.0, std::chrono::duration<double>(*tab - *service).count());
  };
  const std::string stopped = "No exit can be used now, so the kill switch stops internet traffic";
  for (const auto& way : network::testing::exit_stops(pair, w.daemon, w.nas_state)) {
    way.stop();
    const auto gone = tab_lag(service_says([](const auto& e) { return !e.fourth; }), stopped);
    EXPECT_TRUE(gone) << way.what << ": " << (state ? state->seventh.value_or("-") : "no state");
    EXPECT_LT(gone.value_or(99), 3.0) << way.what;
    way.start();
    const auto back = tab_lag(service_says([](const auto& e) { return e.fourth == std::optional<std::string>("nas"); }),
                              through_nas);
    EXPECT_TRUE(back) << way.what << "\n" << w.daemon->err();
    EXPECT_LT(back.value_or(99), 3.0) << way.what;
    std::printf("%s: the tab followed the service %.2f s later, and %.2f s later once nas was back\n", way.what,
                gone.value_or(-1), back.value_or(-1));
  }

  // quorvel-net stopped as `systemctl stop` stops it: its kill switch stays.
  EXPECT_TRUE(network::testing::stop_as_its_unit_does(pair.computer));
  const std::string held = "quorvel-net does not run, and its kill switch stops internet traffic until it runs again.";
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(held); }, 30s))
      << (net.exit ? net.exit->seventh.value_or("-") : "no exit state");
  EXPECT_TRUE(t.ui.shows("quorvel-net restore.")) << "the tab says what takes the kill switch away";
  EXPECT_FALSE(t.ui.shows(through_nas));
  EXPECT_EQ(fetched_by_computer(pair, url), "");
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("quorvel-net is not installed or does not run"); }, 30s))
      << (net.status() ? net.status()->problem.value_or("-") : "no status");
  EXPECT_FALSE(t.ui.shows("network service stopped") || t.ui.shows("network service is not installed"));
  // The restore that the tab offers, run by hand: the traffic leaves
  // directly, and the tab says so.
  const auto restored = pair.computer.command("restore --state-dir '" + pair.computer.state().string() + "'");
  EXPECT_EQ(restored.status, 0) << restored.err;
  const std::string open =
      "quorvel-net does not answer, so internet traffic leaves this computer directly until it runs again";
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows(open) && !t.ui.shows(held); }, 30s))
      << (net.exit ? net.exit->seventh.value_or("-") : "no exit state");
  EXPECT_TRUE(t.ui.shows("No exit can be used now."));
  EXPECT_FALSE(t.ui.shows(through_nas));
  EXPECT_TRUE(testing::picture_in_window("this-computer-after-restore", [&] { this_computer_tab(*t.app, *frame_context()); }));
  EXPECT_EQ(fetched_by_computer(pair, url), "hello from the internet, you are " + pair.a + "2\n");
  ASSERT_TRUE(pair.computer.start()) << pair.computer.log();
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(through_nas); }, 60s)) << w.service.program->err();

  // The service waits for its map (gone from its folder, its server out of
  // reach) while quorvel-net runs and holds the kill switch.
  const std::string server = pair.a + "1";
  w.service.program->signal(SIGTERM);
  EXPECT_EQ(w.service.program->wait(), 0);
  std::filesystem::remove(w.service.state / "network_map");
  pair.computer.ns().sh("ip route add blackhole " + server + "/32");
  ASSERT_TRUE(w.runtime.block_on(network::testing::start_service(pair.computer, w.service)));
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("On, but not working yet."); }, 30s));
  for (int i = 0; i < 120 && !t.ui.shows(held); ++i) {
    t.frame();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(t.ui.shows(held)) << (net.status() ? net.status()->problem.value_or("-") : "no status");
  EXPECT_TRUE(t.ui.shows("On, but not working yet."));
  EXPECT_TRUE(testing::picture_in_window("this-computer-map-awaited", [&] { this_computer_tab(*t.app, *frame_context()); }));
  pair.computer.ns().sh("ip route del blackhole " + server + "/32");
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(through_nas); }, 90s)) << w.service.program->err();

  EXPECT_TRUE(network::testing::stop_as_its_unit_does(pair.computer));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(held); }, 30s))
      << (net.exit ? net.exit->seventh.value_or("-") : "no exit state");
  // Directly, on the tab: quorvel-net cannot hear it, and the tab says what
  // still holds the traffic.
  ASSERT_TRUE(t.frames_until([&] { return testing::scroll_into_view(t, "nas"); }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "nas"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Directly (no exit)"); }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Directly (no exit)"));
  ASSERT_TRUE(t.frames_until([&] { return !net.exits_job && net.exit && net.exit->exit == "off"; }, 60s));
  for (int i = 0; i < 3; ++i) t.frame();
  EXPECT_TRUE(t.ui.shows(held));
  EXPECT_FALSE(t.ui.shows("Internet traffic leaves this computer directly."));
  EXPECT_EQ(fetched_by_computer(pair, url), "");
  // quorvel-net back: it takes the kill switch away, the traffic leaves directly.
  ASSERT_TRUE(pair.computer.start()) << pair.computer.log();
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("Internet traffic leaves this computer directly."); }, 60s))
      << (net.exit ? net.exit->seventh.value_or("-") : "no exit state") << w.service.program->err();
  EXPECT_EQ(fetched_by_computer(pair, url), "hello from the internet, you are " + pair.a + "2\n");

  asking->signal(SIGTERM);
  asking->wait();
  EXPECT_EQ(w.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
