// Port forwards of the app against the test world: the app, joined as a
// person's device, opens a port of a machine served by `quorveld run` from
// the Ports page, a local TCP client reaches the machine's server through
// it, the switch closes it, and a chosen local port that another program
// holds fails with the page's text and is not tried again by itself.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/private_file.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/tests/echo_server.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/drawn_fill.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/address_opening.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {
namespace {


using testing::converse;
using testing::refused;

// The dialog's port fields: a decimal port from 1 to 65535, "+" allowed in
// front; the local port is optional.
TEST(Ports, TheDialogTakesPortsFrom1To65535) {
  // Every port allowed, so that only the texts decide.
  const PortMachine nas{"nas", proto::EndpointId{}, {{1, 65535}}};
  const std::string machine = crypto::format_endpoint_id(nas.id);
  struct Case {
    std::string port, local;
    std::optional<std::uint16_t> wanted, wanted_local;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"22", "", 22, std::nullopt, ""},
      {" +8080 ", "+1", 8080, 1, ""},
      {"65535", "65535", 65535, 65535, ""},
      {"", "", std::nullopt, std::nullopt, "Enter a port"},
      {"0", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"65536", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"80a", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"-80", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"+", "", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
      {"80", "99999", std::nullopt, std::nullopt, "A port is a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto checked = check_open_port_form(OpenPortForm{machine, "", c.port, c.local}, {nas});
    if (c.wanted) {
      ASSERT_TRUE(checked) << c.port << " " << checked.error().text();
      EXPECT_EQ(checked->port, *c.wanted) << c.port;
      EXPECT_EQ(checked->local, c.wanted_local) << c.port;
    } else {
      ASSERT_FALSE(checked) << c.port;
      EXPECT_EQ(checked.error().text(), c.refusal) << c.port;
    }
  }
}

TEST(Ports, TheAppOpensAPortOfAMachineAndALocalClientReachesItsServer) {
  testing::ServedApp s;
  daemon::testing::EchoServer web(s.executor());
  {
    auto locked = s.world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{web.port(), web.port()}}}};
    ASSERT_TRUE(store::store_add_port_rule(locked, s.world.network, rule).has_value());
  }
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& machine = *s.machine;

  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("No open ports"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open a port"));
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("Open a port"));
  ASSERT_TRUE(t.app->ports.form);
  t.app->ports.form->port = std::to_string(web.port());
  t.frame();
  EXPECT_TRUE(t.ui.shows("Choose a machine")) << "no machine chosen yet";
  t.app->ports.form->machine = crypto::format_endpoint_id(machine.id());
  // The dialog shows the ports the network's map gives this device there,
  // and a port no rule names cannot be opened.
  const std::string may_use = "You may use: " + std::to_string(web.port());
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(may_use); })) << "the dialog never showed the allowed ports";
  t.app->ports.form->port = std::to_string(web.port() == 65535 ? 1 : web.port() + 1);
  t.frame();
  EXPECT_TRUE(t.ui.shows(fmt::format("No rule lets you use port {} of nas", web.port() == 65535 ? 1 : web.port() + 1)));
  bool open_offered = false;
  for (const auto& item : drawn_items()) open_offered = open_offered || (item.label == "Open" && item.clickable);
  EXPECT_FALSE(open_offered) << "a port no rule names can be opened";
  // The allowed port is a quick choice under the port field.
  ASSERT_TRUE(t.ui.click_on(*t.app, std::to_string(web.port())));
  t.frame();
  EXPECT_EQ(t.app->ports.form->port, std::to_string(web.port()));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open"));
  ASSERT_EQ(t.app->ports.forwards.size(), 1u);
  auto& entry = t.app->ports.forwards[0];
  ASSERT_TRUE(t.frames_until([&] { return entry.handle || entry.error; })) << "the forward neither opened nor failed";
  ASSERT_FALSE(entry.error) << *entry.error;
  const std::uint16_t local = entry.handle->local().port();
  // The machine's server answers on its port number on this same computer:
  // the forward takes another.
  EXPECT_NE(local, web.port());
  t.frame();
  EXPECT_TRUE(t.ui.shows(fmt::format("Port {} of nas", web.port())));
  EXPECT_TRUE(t.ui.shows("localhost:" + std::to_string(local)));

  // The machine takes the rule from its control plane: until then it closes
  // the forwarded connection, and the client tries again.
  std::string reply;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reply.ends_with(":hello through the app") && std::chrono::steady_clock::now() < give_up) {
    reply = converse(local, "hello through the app");
    if (!reply.ends_with(":hello through the app"))
      t.frames_until([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reply.ends_with(":hello through the app")) << reply << machine.err();
  // A second client on its own connection.
  EXPECT_TRUE(converse(local, "again").ends_with(":again"));

  auto saved = load_ports_file(t.state_dir);
  ASSERT_EQ(saved.forwards.size(), 1u);
  EXPECT_EQ(saved.forwards[0].last, local);
  EXPECT_TRUE(saved.forwards[0].on);
  EXPECT_EQ(saved.forwards[0].port, web.port());

  // The switch closes the listener and is saved. The listener closes on
  // the forward's own strand, a moment after the page says so.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  EXPECT_FALSE(entry.handle);
  EXPECT_TRUE(t.ui.shows("Closed"));
  EXPECT_TRUE(t.frames_until([&] { return refused(local); }));
  EXPECT_FALSE(load_ports_file(t.state_dir).forwards[0].on);

  // A chosen local port that another program holds: the page's text, and
  // no new attempt until the switch is used.
  testing::HeldPort holder(true);
  const std::uint16_t taken = holder.port();
  ASSERT_NE(taken, 0);
  t.app->ports.form = OpenPortForm{crypto::format_endpoint_id(machine.id()), "", std::to_string(web.port()),
                                   std::to_string(taken)};
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open"));
  // The same port of the same machine again: it takes the closed one's place.
  ASSERT_EQ(t.app->ports.forwards.size(), 1u);
  auto& busy = t.app->ports.forwards[0];
  EXPECT_EQ(busy.saved.local, taken);
  ASSERT_TRUE(t.frames_until([&] { return busy.error.has_value(); }));
  const std::string text = "port " + std::to_string(taken) + " on this computer is used by another program";
  EXPECT_EQ(*busy.error, text);
  t.frame();
  EXPECT_TRUE(t.ui.shows(text));
  for (int i = 0; i < 5; ++i) t.frame();
  EXPECT_FALSE(busy.job) << "a failed forward waits for its switch";
  holder.release();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Try again"));
  ASSERT_TRUE(t.frames_until([&] { return busy.handle || busy.error; }));
  EXPECT_FALSE(busy.error) << *busy.error;

  EXPECT_EQ(s.stop(), 0) << machine.err();
}

// The rows of the page for machines saved by their ID, frame by frame
// without a network: what each offers by its port, the address copied, the
// browser given the address with the scheme of its port, the machine's new
// name taken over, and the same forward opened again taking its old place.
struct SavedPorts {
  quorvel::testing::TempDir dir;
  std::string backup = crypto::format_endpoint_id(crypto::SecretKey::generate().public_key());
  std::unique_ptr<testing::TestApp> t;
  explicit SavedPorts(std::vector<std::uint16_t> ports) {
    const auto state = dir.path() / "desktop";
    EXPECT_TRUE(save_hosts_file(state, {Host{"backup", backup}}));
    PortsFile file;
    for (auto port : ports) {
      Saved saved;
      saved.machine = "backup";
      saved.endpoint = backup;
      saved.port = port;
      // A port the system chooses: the machine's own numbers are this
      // computer's too, shared with every test beside this one.
      saved.local = 0;
      saved.on = true;
      file.port.push_back(saved);
    }
    EXPECT_TRUE(write_private_file(state / ports_file_name, ports_to_toml(file)));
    t = std::make_unique<testing::TestApp>(testing::AppOptions{}, state);
    t->app->state.events.push_back(app_event::OpenPage{Page::ports});
    EXPECT_TRUE(t->frames_until([&] {
      return std::all_of(t->app->ports.forwards.begin(), t->app->ports.forwards.end(),
                         [](const PortEntry& e) { return e.handle.has_value(); });
    }));
    t->frame();
  }
  std::string address(std::size_t i) {
    return fmt::format("localhost:{}", t->app->ports.forwards[i].handle->local().port());
  }
  std::size_t count(const std::string& label) {
    std::size_t n = 0;
    for (const auto& item : drawn_items()) n += item.clickable && item.label == label;
    return n;
  }
};

TEST(Ports, EachRowOffersTheBrowserOnlyForWebPortsAndCopiesItsAddress) {
  SavedPorts p({443, 5432, 8080});
  auto& t = *p.t;
  EXPECT_TRUE(t.ui.shows("Web of backup, port 443"));
  EXPECT_TRUE(t.ui.shows("PostgreSQL of backup, port 5432"));
  EXPECT_EQ(p.count("Open in the browser"), 2u) << "not for PostgreSQL";
  EXPECT_EQ(p.count("Copy the address"), 3u);
  EXPECT_EQ(p.count("Close"), 3u);
  EXPECT_EQ(p.count("Remove from this list"), 3u);
  EXPECT_TRUE(t.ui.shows("While a port is open, every program on this computer can use it, whoever runs it."));

  // Browser buttons in row order: 443 with https, 8080 with http.
  std::vector<DrawnItem> browsers;
  for (const auto& item : drawn_items())
    if (item.label == "Open in the browser") browsers.push_back(item);
  for (const auto& b : browsers) t.ui.click(*t.app, (b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2);
  EXPECT_EQ(t.ui.opened, (std::vector<std::string>{"https://" + p.address(0), "http://" + p.address(2)}));

  // Copied twice: the address on the clipboard, one green toast.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(t.ui.click_on(*t.app, "Copy the address"));
  const std::string copied = p.address(2) + " copied";
  EXPECT_EQ(t.ui.clipboard, p.address(2));
  EXPECT_EQ(std::count_if(t.app->state.toasts.begin(), t.app->state.toasts.end(),
                          [&](const Toast& toast) { return toast.text == copied && toast.colour == colour::success; }),
            1);
}

// Where no program opens web pages (no desktop opener on PATH), "Open in
// the browser" says why, with the address to copy and open by hand.
TEST(Ports, OpeningInABrowserThatIsNotThereSaysWhyWithTheAddressToCopy) {
  SavedPorts p({8080});
  auto& t = *p.t;
  t.ui.desktop_opener = true;
  quorvel::testing::TempDir empty;
  const std::string address = "http://" + p.address(0);
  {
    testing::EnvFor no_opener("PATH", empty.path().string());
    ASSERT_TRUE(t.ui.click_on(*t.app, "Open in the browser"));
  }
  t.frame();
  t.frame();
  EXPECT_EQ(t.ui.opened, std::vector<std::string>{address});
  EXPECT_TRUE(t.ui.shows("The address did not open"));
  EXPECT_TRUE(t.ui.shows("No browser opened: `xdg-open`: "));
  EXPECT_TRUE(t.ui.shows(address));
  EXPECT_TRUE(testing::picture_in_window("unopened-address", [&] {
    ports_page(*t.app, *frame_context());
    unopened_address_dialog();
  }));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy the address"));
  EXPECT_EQ(t.ui.clipboard, address);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  EXPECT_FALSE(t.ui.shows("The address did not open"));
}

// An address of another kind that did not open either: the dialog gives
// what to copy in the words of the address's kind, a web page for the
// browser, an e-mail address for the person's e-mail program.
TEST(Ports, AnAddressThatDidNotOpenIsGivenToCopyInTheWordsOfItsKind) {
  const std::string web = "Copy it and open it in your browser:";
  const std::string mail = "Copy the address and write to it from your e-mail program:";
  struct Case {
    std::string address;
    std::string why, says, not_said, copy, copied;
  };
  const Case cases[] = {
      {"https://example.com/guide", "No browser opened: `xdg-open`: ", web, mail, "Copy the address",
       "https://example.com/guide"},
      {"mailto:help@example.com?subject=Hello", "No e-mail program opened: `xdg-open`: ", mail, web,
       "Copy the e-mail address", "help@example.com"},
      {"MAILTO:ann@example.com", "No e-mail program opened: `xdg-open`: ", mail, web, "Copy the e-mail address",
       "ann@example.com"},
  };
  quorvel::testing::TempDir empty;
  for (const auto& c : cases) {
    HeadlessUi ui(1280, 800);
    build_ui_fonts(find_ui_fonts(), 1);  // this context's own, not an earlier test's
    ui.desktop_opener = true;
    testing::BodyOnly body([] { unopened_address_dialog(); });
    {
      testing::EnvFor no_opener("PATH", empty.path().string());
      open_address_or_explain(ui, c.address);
    }
    for (int i = 0; i < 3; ++i) ui.frame(body);
    EXPECT_EQ(ui.opened, std::vector<std::string>{c.address}) << c.address;
    EXPECT_TRUE(ui.shows("The address did not open")) << c.address;
    EXPECT_TRUE(ui.shows(c.why)) << c.address;
    EXPECT_TRUE(ui.shows(c.says)) << c.address;
    EXPECT_FALSE(ui.shows(c.not_said)) << c.address;
    ASSERT_TRUE(ui.click_on(body, c.copy)) << c.address;
    EXPECT_EQ(ui.clipboard, c.copied);
    ASSERT_TRUE(ui.click_on(body, "Close")) << c.address;
    ui.frame(body);
    EXPECT_FALSE(ui.shows("The address did not open")) << c.address;
  }
}

TEST(Ports, AForwardTakesItsMachinesNewNameAndOpeningItAgainKeepsItsPlace) {
  SavedPorts p({6379, 9000});
  auto& t = *p.t;
  EXPECT_TRUE(t.ui.shows("Redis of backup, port 6379"));
  // The network names the machine anew.
  proto::Device renamed;
  renamed.id = *crypto::parse_endpoint_id(p.backup);
  renamed.name = "backup-2";
  t.app->state.machines = {renamed};
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Port 9000 of backup-2"));
  EXPECT_EQ(t.app->ports.forwards[0].saved.machine, "backup-2");

  // The first again, through the dialog: replaced in its place, not added.
  t.app->state.machines.clear();
  t.app->ports.form = OpenPortForm{p.backup, "", "6379", ""};
  // A dialog takes its place in its first frames.
  for (int i = 0; i < 3; ++i) t.frame();
  EXPECT_FALSE(t.ui.shows("You may use")) << "every port of a machine saved by its ID";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open"));
  ASSERT_EQ(t.app->ports.forwards.size(), 2u);
  EXPECT_EQ(t.app->ports.forwards[0].saved.port, 6379);
  EXPECT_EQ(t.app->ports.forwards[1].saved.port, 9000);
  EXPECT_FALSE(t.app->ports.forwards[0].saved.local) << "the new forward's own fields";
}

// A port opened from the dialog is saved and drawn at once: the frame that
// saves it asks for the next one, not waiting for input.
TEST(Ports, OpeningAPortAsksForTheFrameThatShowsIt) {
  SavedPorts p({});
  auto& t = *p.t;
  t.app->ports.form = OpenPortForm{p.backup, "", "6379", ""};
  for (int i = 0; i < 3; ++i) t.frame();
  ASSERT_TRUE(t.ui.shows("Open a port"));
  t.ui.key(ImGuiKey_Enter, true);
  const int before = t.ui.repaint->now;
  t.frame();
  ASSERT_EQ(t.app->ports.forwards.size(), 1u) << "Enter opened nothing";
  EXPECT_GT(t.ui.repaint->now, before);
  t.ui.key(ImGuiKey_Enter, false);
  t.frame();
}

// What the dialog tells of the rules before a port is typed: a member is
// told to ask, an admin where to add a rule; the ports a rule gives are
// listed and offered in their order.
TEST(Ports, TheDialogSaysWhichPortsTheRulesLetThisDeviceUse) {
  for (const auto role : {proto::Role::Member, proto::Role::Admin}) {
    const bool admin = role == proto::Role::Admin;
    SCOPED_TRACE(admin ? "admin" : "member");
    testing::ServedApp s({.role = role});
    if (auto problem = s.start()) FAIL() << *problem;
    auto& t = *s.app;
    t.app->state.events.push_back(app_event::OpenPage{Page::ports});
    t.app->ports.form = OpenPortForm{crypto::format_endpoint_id(s.machine->id()), "", "", ""};
    // The admin's rule for everything gives no port, and the words say so.
    const std::string none = admin ? "No rule lets you use ports of nas. Being an admin opens no port, and neither "
                                     "do the rules for commands, shells, files, the screen and devices: add a rule "
                                     "for ports on the Access page."
                                   : "No rule lets you use ports of nas. Ask an admin for one.";
    ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(none); }));
    // The dialog settles in its place as it grows.
    for (int i = 0; i < 3; ++i) t.frame();
    if (admin) {
      ASSERT_TRUE(t.ui.click_on(*t.app, "Go to Access"));
      t.frame();
      EXPECT_EQ(t.app->page, Page::access);
      EXPECT_FALSE(t.app->ports.form);
      EXPECT_EQ(s.stop(), 0);
      continue;
    }
    EXPECT_FALSE(t.ui.shows("Go to Access"));
    const auto cancel = testing::clickable_item("Cancel");
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(testing::painted_within(*cancel, colour::hover)) << "a quiet Cancel";
    {
      auto locked = s.world.server().lock_store();
      proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                               proto::Ports{{{22, 22}, {5432, 5432}, {8000, 8100}}}};
      ASSERT_TRUE(store::store_add_port_rule(locked, s.world.network, rule).has_value());
    }
    server::announce_change(s.world.server(), s.world.network);
    ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("You may use: 22, 5432, 8000-8100"); }));
    for (const std::string label : {"22 SSH", "5432 PostgreSQL", "8080 Web"}) EXPECT_TRUE(t.ui.shows(label)) << label;
    ASSERT_TRUE(t.ui.click_on(*t.app, "5432 PostgreSQL"));
    EXPECT_EQ(t.app->ports.form->port, "5432");
    // At any text size the quick choices keep 6 points between them.
    for (const float zoom : {1.5f, 0.8f}) {
      SCOPED_TRACE(zoom);
      t.ui.set_zoom(zoom);
      for (int i = 0; i < 4; ++i) t.frame();
      const auto ssh = testing::clickable_item("22 SSH"), postgres = testing::clickable_item("5432 PostgreSQL"),
                 web = testing::clickable_item("8080 Web");
      ASSERT_TRUE(ssh && postgres && web);
      EXPECT_NEAR(postgres->min.x - ssh->max.x, points(6), 0.75);
      EXPECT_NEAR(web->min.x - postgres->max.x, points(6), 0.75);
      EXPECT_FLOAT_EQ(ssh->min.y, web->min.y);
    }
    t.ui.set_zoom(1.0f);
    t.frame();
    // A host behind the machine is the machine's to check: no suggestions.
    t.app->ports.form->host = "printer.lan";
    t.frame();
    t.frame();
    EXPECT_FALSE(t.ui.shows("8080 Web"));
    EXPECT_TRUE(t.ui.shows("A name or an address in the machine's own network"));
    // The admins' pages are not a member's: asked for one, the app says so.
    t.app->ports.form.reset();
    t.app->state.events.push_back(app_event::OpenPage{Page::people});
    t.frame();
    t.frame();
    EXPECT_EQ(t.app->page, Page::machines);
    EXPECT_TRUE(std::any_of(t.app->state.toasts.begin(), t.app->state.toasts.end(), [](const Toast& toast) {
      return toast.text == "People is for the admins of your network. Ask one of them.";
    }));
    EXPECT_EQ(s.stop(), 0);
  }
}

// Saved forwards of ports no rule gives: refused as soon as they listen;
// the rule added, they open by themselves and carry; where nothing answers
// on the machine's port, the row says so.
TEST(Ports, SavedForwardsFollowTheRulesAndTellWhenNothingAnswers) {
  testing::ServedApp s;
  daemon::testing::EchoServer web(s.executor());
  // A port of the machine that nobody listens on, held so that no other
  // program takes it meanwhile.
  testing::HeldPort nobody(false);
  const std::uint16_t port = web.port(), dead = nobody.port();
  PortsFile file;
  for (auto p : {port, dead}) {
    Saved saved;
    saved.machine = "nas";
    saved.endpoint = crypto::format_endpoint_id(s.nas.id());
    saved.port = p;
    saved.local = 0;
    saved.on = true;
    file.port.push_back(saved);
  }
  ASSERT_TRUE(write_private_file(s.desk.state / ports_file_name, ports_to_toml(file)));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  ASSERT_EQ(t.app->ports.forwards.size(), 2u);
  auto& entry = t.app->ports.forwards[0];
  auto& unanswered = t.app->ports.forwards[1];
  auto status = [&](PortEntry& e) { return forward_row_status(e, t.app->state).text; };
  const std::string refused_text =
      fmt::format("You may not use port {} of this machine; an admin can allow it with a rule.", port);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(refused_text); }, std::chrono::seconds(60)))
      << status(entry) << s.machine->err();
  {
    auto locked = s.world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{port, port}, {dead, dead}}}};
    ASSERT_TRUE(store::store_add_port_rule(locked, s.world.network, rule).has_value());
  }
  server::announce_change(s.world.server(), s.world.network);
  // No program connects meanwhile: the forwards ask again by themselves.
  ASSERT_TRUE(t.frames_until([&] { return status(entry) == "Open" && status(unanswered) == "Open"; },
                             std::chrono::seconds(60)))
      << status(entry) << " / " << status(unanswered);
  EXPECT_EQ(count_open_forwards(t.app->ports), std::optional<std::string>("2"));
  std::string reply;
  ASSERT_TRUE(t.frames_until([&] { return (reply = converse(entry.handle->local().port(), "through")).ends_with(":through"); }))
      << reply << s.machine->err();

  (void)converse(unanswered.handle->local().port(), "anyone?");
  const std::string nothing = fmt::format("Nothing on nas answers on port {}", dead);
  ASSERT_TRUE(t.frames_until([&] { return status(unanswered) == nothing; })) << status(unanswered);
  EXPECT_EQ(forward_row_status(unanswered, t.app->state).colour, colour::warning);
  // Its conversation above ends on its own time: until the forward has
  // seen it close, it still counts that connection.
  EXPECT_TRUE(t.frames_until([&] { return status(entry) == "Open"; })) << "the other forward: " << status(entry);
  EXPECT_EQ(s.stop(), 0);
}

// This computer's own agent is no machine to open a port of: when it is the
// network's only machine, the dialog says so.
TEST(Ports, WhenThisComputerIsTheOnlyMachineTheDialogSaysWhy) {
  testing::ServedApp s;
  // The machine's folder is this computer's agent folder.
  ::setenv("QUORVEL_AGENT_DIR", s.nas.state.c_str(), 1);
  auto problem = s.start();
  if (problem) {
    ::unsetenv("QUORVEL_AGENT_DIR");
    FAIL() << *problem;
  }
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open a port"));
  t.frame();
  t.frame();
  ::unsetenv("QUORVEL_AGENT_DIR");
  EXPECT_TRUE(t.ui.shows("The only machine of your network is this computer"));
  EXPECT_FALSE(std::any_of(drawn_items().begin(), drawn_items().end(),
                           [](const DrawnItem& item) { return item.label == "Choose a machine"; }))
      << "no machine to choose";
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
