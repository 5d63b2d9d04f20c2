// Company sign-in set up from the Joining tab against a real identity
// provider (the npm package oidc-provider on loopback HTTPS): a provider
// whose discovery document is damaged is refused with its text and nothing
// is saved; the real one is checked and saved, and a second app signs in to
// the network through it with the ticket the tab shows.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tests/test_authority.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/tests/helpers.hpp"
#include "control/store/sso.hpp"
#include "desktop/netset/network_settings.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
namespace st = signin::testing;

// Looks only at the toasts in the app's state now, so a caller that expects one later repeats this
// inside frames_until. The text must match in full.
bool has_toast(const testing::TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

// Waits for the text, draws two more frames and looks again. A text that shows up for one frame
// and goes counts as not shown, and a click that follows meets the page after those frames.
bool shows_soon(testing::TestApp& t, const std::string& text, std::chrono::milliseconds limit = 30s) {
  if (!t.frames_until([&] { return t.ui.shows(text); }, limit)) return false;
  t.frame();
  t.frame();
  return t.ui.shows(text);
}

// The issuer a started provider prints on its "ready" line.
std::string issuer_of(st::Child& child) {
  for (std::string line = child.line(); !line.empty(); line = child.line())
    if (line.starts_with("ready ")) return line.substr(6);
  return {};
}

// The sign-in dialog with the provider's settings typed in, then saved;
// the dialog's error once the check ended, none when it was saved.
std::optional<std::string> check_and_save(testing::TestApp& t, const std::string& issuer, std::uint16_t port) {
  auto& state = t.app->settings_pages.network;
  // An open dialog is used again, so a call after a refusal can write over the fields left in it
  // instead of looking for the Set up button.
  if (!state.dialog) {
    if (!t.ui.click_on(*t.app, "Set up")) return "no Set up button";
    if (!shows_soon(t, "Check and save")) return "no dialog";
  }
  // std::get throws if the open dialog is of another kind. The fields are set straight in the
  // state, so frames are drawn before the button is looked for.
  auto& form = std::get<settings_dialog::SignIn>(*state.dialog).form;
  form.issuer = issuer;
  form.client_id = "quorvel";
  form.client_secret = "client-secret";
  form.email_domains = "example.com";
  form.redirect_port = std::to_string(port);
  t.frame();
  t.frame();
  if (!t.ui.click_on(*t.app, "Check and save")) return "no Check and save button";
  // Two waits are needed: a state that is not busy yet would pass the second one as a finished
  // check. A form refused before any action starts leaves an error instead, and that also counts
  // as an answer.
  if (!t.frames_until([&] { return state.action.has_value(); }, 5s) && !state.error) return "nothing started";
  if (!t.frames_until([&] { return !state.busy(); }, 60s)) return "the check did not end";
  t.frame();
  // The texts returned above for a step that went wrong come back the same way as a refusal, so a
  // caller that expects a refusal has to look at its wording.
  return state.error;
}

TEST(CompanySignIn, SetUpFromTheJoiningTabAndASecondAppSignsInThroughIt) {
  if (!std::filesystem::exists(st::oidc_modules() / "oidc-provider"))
    GTEST_SKIP() << "oidc-provider is not installed (scripts/setup-oidc-provider)";
  quorvel::testing::TempDir dir;
  // The certificates are made and the variable is set before a child starts, because Node reads
  // NODE_EXTRA_CA_CERTS once, as its process starts.
  quorvel::testing::make_test_authority(dir.path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  ::setenv("NODE_EXTRA_CA_CERTS", (dir.path() / "ca.pem").c_str(), 1);
  const std::string cert = (dir.path() / "server.pem").string(), key = (dir.path() / "server.key").string();
  // The port for the way back from the browser is picked first, since the provider takes it as an
  // argument and the form must name the same one. It is held until the second app needs it.
  testing::HeldPort held(false);
  const std::uint16_t port = held.port();
  ASSERT_NE(port, 0);
  st::Child provider({"/usr/bin/node", (st::source_dir() / "control/signin/tests/testdata/oidc_provider.mjs").string(),
                      st::oidc_modules().string(), cert, key, std::to_string(port)});
  const std::string issuer = issuer_of(provider);
  ASSERT_FALSE(issuer.empty());
  // A provider whose discovery document breaks off in the middle.
  st::Child damaged({"/usr/bin/node", "-e",
                     "const https = require('https'), fs = require('fs');"
                     "const s = https.createServer({cert: fs.readFileSync(process.argv[1]), key: "
                     "fs.readFileSync(process.argv[2])}, (q, r) => { r.setHeader('content-type', "
                     "'application/json'); r.end('{\"issuer\": \"https://localhost:' + s.address().port + "
                     "'\", \"authorization_endpoint\": '); });"
                     "s.listen(0, '127.0.0.1', () => console.log('ready https://localhost:' + s.address().port));",
                     cert, key});
  // The broken document names this very address as its issuer, so the test is about the cut-off
  // JSON and not about an issuer that differs.
  const std::string damaged_issuer = issuer_of(damaged);
  ASSERT_FALSE(damaged_issuer.empty());

  testing::ServedApp s({.role = proto::Role::Admin});
  signin::SignInOptions options;
  // The provider's certificate comes from the test authority, so the server's sign-in is given
  // that authority's file for its web requests.
  options.web.ca_file = (dir.path() / "ca.pem").string();
  signin::install_sign_in(s.world.server(), options);
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  // The page is asked for before its tab; both events wait in the queue until frames are drawn.
  t.app->state.events.push_back(app_event::OpenPage{Page::network});
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::joining});
  ASSERT_TRUE(shows_soon(t, "Set up")) << "the Joining tab did not load";

  const auto refused = check_and_save(t, damaged_issuer, port);
  ASSERT_TRUE(refused) << "a damaged discovery document was taken";
  // The start of the text tells a real refusal from check_and_save's own failures, such as "no
  // dialog".
  EXPECT_TRUE(refused->starts_with("the identity provider does not answer: ")) << *refused;
  EXPECT_TRUE(t.ui.shows(as_sentence(*refused)) || t.ui.shows(*refused)) << "the refusal is not shown";
  {
    // The block lets go of the store's lock before the next check, which has the server save to
    // the same store.
    auto locked = s.world.server().lock_store();
    auto stored = store::store_sso(locked, s.world.network);
    // Two levels: the outer value says that the read worked, the inner one is empty while no
    // provider is stored.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << "a refused provider was saved";
  }

  const auto saved = check_and_save(t, issuer, port);
  ASSERT_FALSE(saved) << *saved;
  EXPECT_TRUE(t.frames_until([&] { return has_toast(t, "Saved. People can sign in with their work account"); }));
  ASSERT_TRUE(shows_soon(t, "Sign-in ticket"));
  EXPECT_TRUE(t.ui.shows("Application quorvel \u00B7 anyone at example.com"));
  const auto& page = t.app->settings_pages.network.view.value;
  ASSERT_TRUE(page && page->sign_in.sso && page->sign_in.sso->ticket);
  // A copy, because page refers to the live state of the first app.
  const std::string ticket = *page->sign_in.sso->ticket;

  // Ann's new computer: the app takes the ticket and shows the provider's page.
  testing::TestApp second;
  second.frame();
  // Released just before the ticket is used, so that the second app can listen on this port for
  // the browser's return.
  held.release();
  second.app->state.events.push_back(app_event::JoinWithTicket{ticket});
  ASSERT_TRUE(second.frames_until([&] { return second.app->state.link.state.status == LinkStatus::browser; }))
      << second.app->state.link.state.text;
  // In the browser status the link's text holds the address to open; in other states the same
  // field explains a failure.
  const std::string address = second.app->state.link.state.text;
  // The provider's process plays the person at the browser: it is sent the address and answers
  // with a line of "done" and the return address, or "failed".
  provider.write("user " + address + "\n");
  std::string done;
  for (std::string line = provider.line(); !line.empty(); line = provider.line())
    if (line.starts_with("done ") || line.starts_with("failed ")) {
      done = line;
      break;
    }
  ASSERT_TRUE(done.starts_with("done http://127.0.0.1:" + std::to_string(port) + "/quorvel?")) << done;
  const std::string back = done.substr(5);
  // The address goes between single quotes in a shell command, and a quote inside it would end the
  // argument early.
  ASSERT_EQ(back.find('\''), std::string::npos);
  // curl makes the browser's last step, the request to the app's own port. std::system blocks this
  // thread, so no frames are drawn until curl ends, after 60 seconds at the latest.
  EXPECT_EQ(std::system(("curl -sS -o /dev/null --max-time 60 '" + back + "'").c_str()), 0) << back;
  ASSERT_TRUE(second.frames_until([&] { return second.app->state.link.state.status == LinkStatus::connected; }, 60s))
      << second.app->state.link.state.text;
  ASSERT_TRUE(second.app->state.link.me);
  ASSERT_TRUE(second.app->state.link.me->user);
  EXPECT_EQ(lower(*second.app->state.link.me->user), "ann@example.com");
  // The first app belongs to an admin, but signing in through the ticket gives the plain member
  // role.
  EXPECT_EQ(second.app->state.link.me->role, proto::Role::Member);
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
