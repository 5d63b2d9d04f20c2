// The Joining and Relays tabs of the Network page against the test world,
// clicked as an admin clicks them, and the checks of what a dialog sends.

#include <gtest/gtest.h>

#include "control/store/server_settings.hpp"
#include "desktop/netset/network_settings.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/network_relays.hpp"
#include "mesh/join_ticket.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/netns.hpp"
#include "relay/access_keys.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::appears_soon;
using testing::toast_shown;

void open_tab(testing::TestApp& t, NetworkTab tab) {
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{tab});
}

TEST(NetworkSettings, AnAdminMakesAKeyAMachineJoinsWithItAndARevokedKeyIsRefused) {
  testing::ServedApp s({.role = proto::Role::Admin});
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  open_tab(t, NetworkTab::joining);
  ASSERT_TRUE(appears_soon(t, "Make a key")) << "the Joining tab did not load";
  EXPECT_TRUE(t.ui.shows("New devices wait for a yes"));

  ASSERT_TRUE(t.ui.click_on(*t.app, "Make a key"));
  ASSERT_TRUE(appears_soon(t, "Make the key"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "It works many times, for a fleet"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Make the key"));
  ASSERT_TRUE(appears_soon(t, "Run this on the machine, after installing Quorvel. It is not shown again."));
  auto& dialog = std::get<settings_dialog::MakeKey>(*t.app->settings_pages.network.dialog);
  const std::string made = *dialog.form.made;
  const std::string before = "echo ", after = " | quorveld join -";
  ASSERT_TRUE(made.starts_with(before) && made.ends_with(after)) << "the ticket stays off the command line: " << made;
  auto ticket = mesh::decode_join_ticket(made.substr(before.size(), made.size() - before.size() - after.size()));
  ASSERT_TRUE(ticket) << ticket.error().text();

  auto web = s.world.device();
  auto joined = s.runtime.block_on(s.world.join_with(web, *ticket, "web-1"));
  ASSERT_TRUE(joined) << joined.error().text();

  // The key stays for more machines; the list shows it once the dialog is done.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Done"));
  ASSERT_TRUE(appears_soon(t, "Machines, many times"));
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("used 1 time"); })) << "the join is counted";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Revoke Machines, many times"));
  ASSERT_TRUE(appears_soon(t, "Nobody can join with it any more. Devices that already did stay in the network."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Revoke"));
  ASSERT_TRUE(t.frames_until([&] { return toast_shown(t, "The key does not work any more"); }));
  EXPECT_FALSE(t.app->settings_pages.network.dialog) << "a success closes the dialog";
  EXPECT_TRUE(appears_soon(t, "No key can be used now."));

  auto late = s.world.device();
  auto refused = s.runtime.block_on(s.world.join_with(late, *ticket, "web-2"));
  EXPECT_FALSE(refused) << "a revoked key let a machine in";
  EXPECT_TRUE(quorvel::testing::find_named(s.world.stored_devices(), "web-1"));
  EXPECT_FALSE(quorvel::testing::find_named(s.world.stored_devices(), "web-2"));
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

std::vector<std::string> stored_relays_of(quorvel::testing::World& world) {
  auto locked = world.server().lock_store();
  return quorvel::testing::must(store::store_network_relays(locked, world.network)).relays;
}

std::vector<std::string> stored_relays(testing::ServedApp& s) { return stored_relays_of(s.world); }

// The own-relay dialog's error once its job failed.
std::optional<std::string> relay_refusal(testing::TestApp& t) {
  auto& state = t.app->settings_pages.network;
  if (!t.frames_until([&] { return !state.busy(); }, 40s)) return std::nullopt;
  t.frame();
  return state.error;
}

TEST(NetworkSettings, ARelayOfTheNetworksOwnIsSavedOnlyAfterThisComputerCouldUseIt) {
  testing::ServedApp s({.role = proto::Role::Admin});
  const std::string key = "S3C0NDR3LAYK3Y00";
  p2p::relay::RelayServerConfig config;
  config.http_bind = p2p::SocketAddr::loopback_v4(0);
  config.access = std::make_shared<relay::KeyAccess>(std::vector<std::string>{key});
  auto second = p2p::relay::RelayServer::start(s.executor(), config);
  ASSERT_TRUE(second) << second.error().text();
  const std::string url = "http://127.0.0.1:" + std::to_string((*second)->http_addr().port()) + "/";
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  open_tab(t, NetworkTab::relays);
  ASSERT_TRUE(appears_soon(t, "Use own relay"));
  EXPECT_FALSE(t.ui.shows("Fall back to the server's relays")) << "no own relay, nothing to fall back from";
  // The server's relay that this computer uses is listed, as the map shows it.
  const std::string server_relay = t.app->state.endpoint->own_addresses().relay;
  ASSERT_FALSE(server_relay.empty());
  EXPECT_TRUE(t.ui.shows(server_relay));
  EXPECT_TRUE(t.ui.shows("Relay of your network's server"));
  EXPECT_TRUE(t.ui.shows("In use"));

  ASSERT_TRUE(t.ui.click_on(*t.app, "Use own relay"));
  ASSERT_TRUE(appears_soon(t, "Use it"));
  auto& form = std::get<settings_dialog::OwnRelay>(*t.app->settings_pages.network.dialog).form;
  const std::string unusable(mesh::relay_unusable_text);
  struct Case {
    std::string entry, error;
  };
  const Case refusals[] = {
      {"   ", "enter the relay's address"},
      {"ftp://relay.example.net/", unusable + ": "},
      {"hello world", unusable + ": invalid relay URL hello world: write it as a web address, such as "
                                 "https://relay.example.com/"},
      {url, unusable + ": relay " + url + " does not answer, or wants a key (waited 15s)"},
  };
  for (const auto& c : refusals) {
    form.relay = c.entry;
    ASSERT_TRUE(t.ui.click_on(*t.app, "Use it"));
    auto error = relay_refusal(t);
    ASSERT_TRUE(error) << c.entry;
    EXPECT_TRUE(error->starts_with(c.error)) << *error;
    EXPECT_TRUE(t.ui.shows(*error)) << "the dialog shows why";
    EXPECT_TRUE(stored_relays(s).empty()) << "nothing was saved for " << c.entry;
  }
  auto& state = t.app->settings_pages.network;
  ASSERT_TRUE(t.app->settings_pages.network.dialog) << "a refusal keeps the dialog open";

  // Typed into the field as a person does, blanks around it, and Enter.
  form.relay.clear();
  ASSERT_TRUE(t.ui.click_on(*t.app, "https://relay.example.com/#key"));
  t.ui.type_text(" " + url + "#" + key + "  ");
  t.frame();
  // Let go of before the app stops: the endpoint's timers live on the app's run time.
  auto before = t.app->state.endpoint;
  ASSERT_TRUE(t.ui.click_on(*t.app, "Use it"));
  // Saved, and said so: the answer is read although the app moves to the
  // relay at the same time, on an endpoint of its own.
  ASSERT_TRUE(t.frames_until([&] { return toast_shown(t, std::string(mesh::relay_saved_text)); }, 40s))
      << state.error.value_or("");
  EXPECT_FALSE(t.app->settings_pages.network.dialog) << "a success closes the dialog";
  EXPECT_EQ(stored_relays(s), std::vector<std::string>{url + "#" + key});
  // The endpoint that the change was asked on stays open a while for what
  // was asked on it, then closes.
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.endpoint != before; }, 60s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(before->is_closed()) << "the replaced endpoint closed under the work begun on it";
  EXPECT_TRUE(t.frames_until([&] { return before->is_closed(); }, 30s));
  before.reset();
  ASSERT_TRUE(appears_soon(t, url, 60s)) << state.view.error.value_or("no load error");
  EXPECT_FALSE(t.ui.shows(key)) << "the access key is not shown";
  EXPECT_TRUE(appears_soon(t, "In use", 60s));
  EXPECT_FALSE(t.ui.shows("Relay of your network's server"));
  EXPECT_TRUE(t.ui.shows("Fall back to the server's relays")) << "the server's relay is one to fall back to";
  // Relayed traffic goes through the network's relay; the card claims no more.
  EXPECT_TRUE(t.ui.shows("Devices that cannot reach each other directly go through this network's own relays, also to "
                         "the server. They only ever see encrypted packets."));

  // The machine follows the network's relays to the new one.
  const auto admitted = (*second)->stats().devices_admitted;
  EXPECT_TRUE(t.frames_until([&] { return (*second)->stats().devices > 0; }, 60s))
      << "nobody moved to the relay; " << admitted << " admitted";
  // The server's relay stops: the app and the machine both stay on the
  // network's own relay.
  EXPECT_TRUE(s.runtime.block_on(s.world.relay().stop()));
  EXPECT_TRUE(t.frames_until([&] { return (*second)->stats().devices >= 2; }, 60s))
      << (*second)->stats().devices << " on the network's relay";
  // The control plane is only reached through the network's relay now, as
  // the app's watch reaches it: by its id, with no other address known.
  auto home = p2p::relay::collect_relays({url + "#" + key});
  ASSERT_TRUE(home);
  ASSERT_TRUE(t.frames_until([&] { return mesh::uses_one_of_relays(*t.app->state.endpoint, *home); }, 60s));
  {
    // Let go before the app stops: the connection's timers live on the app's run time.
    auto reached = s.runtime.block_on(
        mesh::connect_control(real_clock(), *t.app->state.endpoint, s.world.control_id(), std::chrono::seconds(30)));
    ASSERT_TRUE(reached) << reached.error().text();
    (*reached)->close(0, "done");
  }
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
  s.runtime.block_on((*second)->stop());
}

// The control plane behind the server's relay alone, as one behind
// another home's router is: the world in a namespace of its own, its
// control plane on that namespace's loopback and its relays on the address
// this computer reaches, the app in another namespace. The admin signs in
// with a ticket that names the control plane by its relay and changes the
// network's relay: the tab says it saved and shows the new relay in use,
// with nothing it asked on the endpoint it replaced lost on the way. Needs
// root.
TEST(NetworkSettings, ThroughTheServersRelayAloneARelayChangeIsSavedAndTheTabShowsItAtOnce) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  p2p::testing::Netns hub("hub"), pc("pc");
  p2p::testing::link(hub, "h0", "10.77.0.1/30", pc, "eth0", "10.77.0.2/30");
  std::optional<p2p::testing::InNamespace> in_hub(std::in_place, hub);
  ASSERT_TRUE(in_hub->entered());
  Runtime runtime(RuntimeOptions{2, 4});
  quorvel::testing::WorldOptions options;
  options.relay_address = "10.77.0.1";
  options.control_endpoint = p2p::testing::loopback_options();
  quorvel::testing::World world(runtime.io().get_executor(), options);
  runtime.block_on(world.ready());
  p2p::relay::RelayServerConfig config;
  config.http_bind = p2p::testing::must(p2p::SocketAddr::parse("10.77.0.1:0"));
  auto second = p2p::relay::RelayServer::start(runtime.io().get_executor(), config);
  ASSERT_TRUE(second) << second.error().text();
  const std::string url = "http://10.77.0.1:" + std::to_string((*second)->http_addr().port()) + "/";
  const auto ticket = mesh::encode_join_ticket(
      world.ticket(proto::DeviceKind::Client, proto::Role::Admin, false, quorvel::testing::Route::relay));
  in_hub.reset();
  {
    p2p::testing::InNamespace in_pc(pc);
    ASSERT_TRUE(in_pc.entered());
    testing::TestApp t({.endpoint = testing::ServedApp::every_address()});
    t.frame();
    t.frame();
    t.ui.type_text(ticket);
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, "Join network"));
    ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }, 60s))
        << t.app->state.link.state.text;

    open_tab(t, NetworkTab::relays);
    ASSERT_TRUE(appears_soon(t, "Use own relay", 60s)) << t.app->settings_pages.network.view.error.value_or("");
    ASSERT_TRUE(t.ui.click_on(*t.app, "Use own relay"));
    ASSERT_TRUE(appears_soon(t, "Use it"));
    ASSERT_TRUE(t.ui.click_on(*t.app, "https://relay.example.com/#key"));
    t.ui.type_text(url);
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, "Use it"));
    // Frames come back to back, as the window draws them when a job ends:
    // the tab loads again at once, still on the endpoint the change was
    // asked on while the app moves to the new relay.
    auto& state = t.app->settings_pages.network;
    std::optional<std::string> failed_load;
    auto frame = [&] {
      t.frame();
      if (state.view.error && !failed_load) failed_load = state.view.error;
    };
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    while (!toast_shown(t, std::string(mesh::relay_saved_text)) && std::chrono::steady_clock::now() < give_up) frame();
    ASSERT_TRUE(toast_shown(t, std::string(mesh::relay_saved_text))) << state.error.value_or("");
    EXPECT_EQ(stored_relays_of(world), std::vector<std::string>{url});
    // Well before the page's next load: the tab shows the new relay in use.
    EXPECT_TRUE(t.frames_until(
        [&] {
          frame();
          return t.ui.shows(url) && t.ui.shows("In use") && !state.view.job &&
                 t.app->state.link.state.status == LinkStatus::connected;
        },
        8s))
        << state.view.error.value_or("no load error");
    EXPECT_EQ(failed_load, std::nullopt);
  }
  runtime.block_on(world.stop());
  runtime.block_on((*second)->stop());
}

// Falling back is offered only towards a relay of the server that is not
// one of the network's own (keys aside).
TEST(NetworkSettings, FallingBackNeedsAnotherRelayOfTheServer) {
  struct Case {
    std::vector<std::string> server, own;
    std::vector<std::string> fallback;
  };
  const Case cases[] = {
      {{"http://localhost:3340/"}, {"http://localhost:3340/"}, {}},
      {{"https://r.example.net/#K1"}, {"https://r.example.net/#K2"}, {}},
      {{}, {"https://own.example.net/"}, {}},
      {{"https://r.example.net/", "https://own.example.net/"}, {"https://own.example.net/#K"},
       {"https://r.example.net/"}},
  };
  for (const auto& c : cases) {
    NetworkPageData data;
    data.server_relays = c.server;
    proto::NetworkRelays relays;
    relays.relays = c.own;
    EXPECT_EQ(fallback_relays(data, relays), c.fallback) << c.own.front();
  }
}

TEST(NetworkSettings, AKeyForAdminsDevicesNeverLastsLongerThanAWeekNorServesMany) {
  struct Case {
    bool machines, admins, reusable;
    std::uint64_t lifetime, sent_lifetime;
    bool sent_reusable;
    proto::Role role;
  };
  const Case cases[] = {
      {true, true, true, 0, 0, true, proto::Role::Member},  // admins only counts for devices
      {false, true, true, 0, 604'800, false, proto::Role::Admin},
      {false, true, false, 2'592'000, 604'800, false, proto::Role::Admin},
      {false, true, false, 3600, 3600, false, proto::Role::Admin},
      {false, false, true, 2'592'000, 2'592'000, true, proto::Role::Member},
  };
  for (const auto& c : cases) {
    JoinKeyForm form;
    form.for_machines = c.machines;
    form.admins = c.admins;
    form.reusable = c.reusable;
    form.lifetime_secs = c.lifetime;
    const auto sent = key_request(form);
    EXPECT_EQ(sent.ttl_secs, c.sent_lifetime) << c.lifetime;
    EXPECT_EQ(sent.reusable, c.sent_reusable);
    EXPECT_EQ(sent.role, c.role);
    EXPECT_EQ(sent.kind, c.machines ? proto::DeviceKind::Agent : proto::DeviceKind::Client);
  }
  // The form itself: "Never" is not offered for admins' devices.
  JoinKeyForm form;
  form.for_machines = false;
  form.admins = true;
  form.lifetime_secs = 0;
  settle_key_form(form);
  EXPECT_EQ(form.lifetime_secs, 86'400u);
  EXPECT_EQ(offered_lifetimes(form).size(), 3u);
  form.for_machines = true;
  EXPECT_EQ(offered_lifetimes(form).size(), 5u);
}

TEST(NetworkSettings, AKeysLineSaysWhoMadeItHowOftenItWasUsedAndWhenItEnds) {
  const std::uint64_t now = 10'000'000'000;
  struct Case {
    std::optional<std::uint64_t> left_ms;
    std::uint32_t uses;
    std::string ends;
  };
  const Case cases[] = {
      {std::nullopt, 0, "used 0 times \u00B7 never ends"},
      {3'599'000, 1, "used 1 time \u00B7 ends in 59 min"},
      {30'000, 2, "used 2 times \u00B7 ends now"},
      {25 * 3'600'000ull, 0, "used 0 times \u00B7 ends in 1 d"},
  };
  for (const auto& c : cases) {
    proto::JoinKeyInfo key;
    key.id = "ab12";
    key.created_ms = now - 120'000;
    key.uses = c.uses;
    if (c.left_ms) key.expires_ms = now + *c.left_ms;
    EXPECT_EQ(join_key_detail(key, now), "ab12 \u00B7 made 2 min ago by the server \u00B7 " + c.ends);
  }
  proto::JoinKeyInfo expired;
  expired.expires_ms = now - 5;
  expired.created_by = "ann@example.com";
  EXPECT_TRUE(join_key_detail(expired, now).ends_with("by ann@example.com \u00B7 used 0 times \u00B7 ends now"));

  proto::JoinKeyInfo key;
  EXPECT_EQ(join_key_title(key), "Machines, once");
  key.kind = proto::DeviceKind::Client;
  key.role = proto::Role::Admin;
  key.reusable = true;
  key.user = "ann@example.com";
  EXPECT_EQ(join_key_title(key), "Devices of admins of ann@example.com, many times");
}

TEST(NetworkSettings, CompanySignInIsCheckedBeforeAnythingIsSent) {
  const std::string issuer_text = "enter the issuer, the provider's address starting with https://";
  const std::string port_text = "the redirect port is a number from 1 to 65535";
  struct Case {
    std::string issuer, client, port, error;
  };
  const Case cases[] = {
      {"https://id.example.com///  ", "app", "", ""},
      {"   ", "app", "", issuer_text},
      {"ftp://id.example.com", "app", "", issuer_text},
      {"https://id.example.com", "  ", "", "enter the client ID of the application registered at the provider"},
      {"https://id.example.com", "app", "65536", port_text},
      {"https://id.example.com", "app", "-1", port_text},
      {"https://id.example.com", "app", "80a", port_text},
      {"https://id.example.com", "app", "+8080", ""},
  };
  for (const auto& c : cases) {
    SignInProviderForm form;
    form.issuer = c.issuer;
    form.client_id = c.client;
    form.redirect_port = c.port;
    auto settings = sign_in_settings(form);
    if (c.error.empty()) {
      ASSERT_TRUE(settings) << c.issuer << ": " << settings.error().text();
      EXPECT_EQ(settings->issuer, "https://id.example.com");
      EXPECT_EQ(settings->redirect_port, c.port.empty() ? 0 : 8080);
    } else {
      ASSERT_FALSE(settings) << c.issuer << " " << c.port;
      EXPECT_EQ(settings.error().text(), c.error);
    }
  }
  SignInProviderForm form;
  form.issuer = "https://id.example.com";
  form.client_id = "app";
  form.email_domains = " @Example.COM, b.org;;c.net ";
  form.client_secret = "  s3cret ";
  auto settings = sign_in_settings(form);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->domains, (std::vector<std::string>{"example.com", "b.org", "c.net"}));
  EXPECT_EQ(settings->client_secret, "s3cret");
  EXPECT_EQ(who_may_sign_in(*settings), "anyone at example.com, b.org and c.net");
  form.client_secret.clear();
  EXPECT_FALSE(sign_in_settings(form)->client_secret) << "nothing typed keeps the stored secret";
  form.remove_secret = true;
  EXPECT_EQ(sign_in_settings(form)->client_secret, "") << "an empty secret removes it";
}

}  // namespace
}  // namespace quorvel::desktop
