// Setting up this computer's network service when nothing answers on its
// pipe: the helper's pipe is missing, so an automatic turn-on stops with
// its text and a press of the switch asks for the administrator's password
// through pkexec (a stand-in here, which records its arguments and ends as
// the password question would), or runs the install itself where the app
// is the administrator; without systemd it says what to start instead. And
// the switch without a network, and the card's state line.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/runtime.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/version.hpp"
#include "crypto/encoding.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/privnet/service_setup.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ServiceSetup, WithoutTheServiceOrTheHelperItAsksForThePasswordOrSaysWhy) {
  quorvel::testing::TempDir dir;
  const fs::path program = dir / "bin" / "quorvel-net";
  const fs::path args = dir / "pkexec-args";
  const std::string manual = "Run this in a terminal instead: sudo \"" + program.string() + "\" install";
  struct Case {
    const char* what;
    ServiceSetup setup;
    // The stand-in's exit status; none: there is no pkexec.
    std::optional<int> pkexec;
    std::string expected;
    bool asked;
    bool administrator = false;
    bool systemd = true;
    // quorvel-net install ran itself, without pkexec.
    bool installed = false;
  };
  const std::vector<Case> cases = {
      {"helper only", service_setup::HelperOnly{}, 0, std::string(helper_only_text), false},
      {"question closed", service_setup::Install{program}, 126, std::string(question_closed_text), true},
      {"no agent to ask", service_setup::Install{program}, 127,
       "This desktop could not ask for your password. " + manual, true},
      {"install failed", service_setup::Install{program}, 1, "the service would not start", true},
      {"no pkexec", service_setup::Install{program}, std::nullopt,
       "This desktop cannot ask for your password. " + manual, false},
      {"run as the administrator", service_setup::Install{program}, 0, "the install would not start", false, true,
       true, true},
      {"no systemd", service_setup::Install{program}, 0, std::string(no_systemd_text), false, false, false},
      {"no systemd, as the administrator", service_setup::Install{program}, 0, std::string(no_systemd_text), false,
       true, false},
  };
  // The program stand-in: records that it ran and fails as an install
  // would, its error after the program's name as quorvel-net writes it.
  fs::create_directories(program.parent_path());
  const fs::path ran = dir / "install-args";
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << ran.string()
                         << "'\necho 'quorvel-net: the install would not start' >&2\nexit 1\n";
  ::chmod(program.c_str(), 0755);
  Runtime runtime(RuntimeOptions{1, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(args);
    fs::remove(ran);
    ServicePlaces places;
    places.as_administrator = c.administrator;
    places.systemd_marker = c.systemd ? dir.path() : dir / "no-systemd";
    places.service.path = (dir / "no-service").string();
    places.helper_pipe = (dir / "no-helper").string();
    places.unit_files = {dir / "no-unit"};
    places.pkexec = (dir / "no-pkexec").string();
    if (c.pkexec) {
      places.pkexec = (dir / "pkexec").string();
      std::ofstream(places.pkexec) << "#!/bin/sh\necho \"$@\" > '" << args.string()
                                   << "'\necho 'installing' >&2\necho 'quorvel-net: the service would not start' >&2\n"
                                   << "echo >&2\n"
                                   << "exit " << *c.pkexec << "\n";
      ::chmod(places.pkexec.c_str(), 0755);
    }
    TurnOnWith with;
    auto done = runtime.block_on(set_up_network_service(places, true, with, c.setup));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text().substr(0, c.expected.size()), c.expected) << done.error().text();
    EXPECT_EQ(done.error().text().find("quorvel-net: "), std::string::npos) << done.error().text();
    EXPECT_EQ(fs::exists(args), c.asked);
    if (c.asked) EXPECT_EQ(quorvel::testing::file_text(args), program.string() + " install\n");
    EXPECT_EQ(fs::exists(ran), c.installed);
    if (c.installed) EXPECT_EQ(quorvel::testing::file_text(ran), "install\n");
  }
}

// Outside a network turning on only says so; turning off still asks the
// service, which is not there.
TEST(ServiceSetup, TheSwitchWithoutANetwork) {
  testing::TestApp t;
  t.frame();
  auto& net = t.app->private_network;
  start_private_network_change(net, t.app->state, t.ui, true, set_up_hint::ServiceRuns{});
  EXPECT_EQ(net.error, std::string(not_connected_text));
  EXPECT_FALSE(net.switch_job);
  EXPECT_EQ(net.switching, Switching::idle);

  start_private_network_change(net, t.app->state, t.ui, false, set_up_hint::ServiceRuns{});
  EXPECT_EQ(net.error, std::nullopt);
  EXPECT_EQ(net.switching, Switching::off);
  ASSERT_TRUE(t.frames_until([&] { return net.switching == Switching::idle; }));
  EXPECT_EQ(net.error, std::string("The network service does not run."));
  EXPECT_EQ(t.app->state.settings.prefs.private_network, std::nullopt) << "no network to remember";
  // The service is not there: the page's switch says that turning on sets it up.
  EXPECT_TRUE(t.frames_until([&] { return net.service.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<service_seen::NotSetUp>(*net.service));
}

// The card's state line follows the service's own word on whether the
// control plane answers it: a problem of the computer (its resolver) does
// not make the server silent, and a service whose watch has heard nothing
// yet has a server that does not answer; only an older service, which does
// not say, is judged by its problem text. Before the first answer of the
// service the card is a spinner alone, and while the app does not know
// this device's record yet a click on the switch says why.
TEST(ServiceSetup, TheCardSaysWhetherTheServerAnswersAndWaitsForTheLink) {
  testing::TestApp t;
  auto& link = t.app->state.link;
  auto& net = t.app->private_network;
  const std::array<std::uint8_t, 32> network_id = {0x00, 0xff};
  link.state.status = LinkStatus::connected;
  link.network_id = network_id;
  link.network_name = "office";
  testing::PageOnly page(*t.app, [](DesktopApp& app, UiContext& ui) { this_computer_tab(app, ui); });
  const std::string switch_label = "Let all programs on this computer use my network";
  const std::string silent = "On, but Quorvel\u2019s server does not answer right now. This computer is desk in office.";
  const std::string answers = "On. This computer is desk in office.";

  t.ui.frame(page);
  EXPECT_FALSE(t.ui.shows(switch_label)) << "nothing but a spinner before the service was asked";

  mesh::ServiceStatus status;
  status.version = std::string(version_text);
  status.member = mesh::ServiceMember{crypto::to_hex(network_id), "desk"};
  status.network_name = "office";
  struct Case {
    const char* what;
    bool on, ready;
    std::optional<bool> server_answers;
    std::optional<std::string> problem;
    std::string line;
    bool connect_again;
  };
  const Case cases[] = {
      {"off", false, false, false, std::nullopt, "Off.", false},
      {"working", true, true, true, std::nullopt, answers, false},
      {"a problem of the computer", true, true, true, "resolv.conf is not ours", answers, false},
      {"before the watch heard a state", true, true, false, std::nullopt, silent, false},
      {"the control plane refuses", true, true, false, "the device is not allowed", silent, true},
      {"not working yet", true, false, false, std::nullopt, "On, but not working yet.", false},
      {"an older service with a problem", true, true, std::nullopt, "no connection", silent, true},
      {"an older service without one", true, true, std::nullopt, std::nullopt, answers, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    status.on = c.on;
    status.ready = c.ready;
    status.server_answers = c.server_answers;
    status.problem = c.problem;
    net.service = status;
    for (int i = 0; i < 2; ++i) t.ui.frame(page);
    EXPECT_TRUE(t.ui.shows(c.line));
    EXPECT_EQ(t.ui.shows(answers), c.line == answers);
    EXPECT_EQ(t.ui.shows("Connect again"), c.connect_again);
    if (c.problem) EXPECT_TRUE(t.ui.shows(*c.problem));
  }
  // The control plane refuses the service: the amber line, its reason and
  // the way to try again.
  status.on = status.ready = true;
  status.server_answers = false;
  status.problem = "the device is not allowed";
  net.service = status;
  EXPECT_TRUE(testing::picture_in_window("this-computer-server-silent",
                                         [&] { this_computer_tab(*t.app, *frame_context()); }));

  // Off, and the app has no record of this device yet: a click on the
  // switch starts nothing, and the card says why.
  status.on = false;
  net.service = status;
  ASSERT_FALSE(link.me);
  for (int i = 0; i < 2; ++i) t.ui.frame(page);
  EXPECT_FALSE(t.ui.shows(std::string(not_connected_text)));
  const auto drawn = std::find_if(drawn_items().begin(), drawn_items().end(),
                                  [&](const DrawnItem& i) { return i.label.starts_with(switch_label); });
  ASSERT_NE(drawn, drawn_items().end());
  const DrawnItem item = *drawn;
  t.ui.click(page, (item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
  t.ui.frame(page);
  EXPECT_EQ(net.switching, Switching::idle);
  EXPECT_FALSE(net.switch_job);
  EXPECT_EQ(net.error, std::string(not_connected_text));
  t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows(std::string(not_connected_text)));
  EXPECT_TRUE(testing::picture_in_window("this-computer-not-connected",
                                         [&] { this_computer_tab(*t.app, *frame_context()); }));
}

}  // namespace
}  // namespace quorvel::desktop
