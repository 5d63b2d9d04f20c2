// The Console page against the test world: an admin opens the network's
// website console from the app, a stand-in for the website enters it and
// asks for changes over the console protocol as the website program does,
// and the app describes each wish, makes it only after a yes, and tells the
// website how it went. Three wishes in a row without a yes end the console.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "control/store/server_settings.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/netset/website_console.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/tests/console_website.hpp"
#include "mesh/control/console_client.hpp"
#include "mesh/join_ticket.hpp"
#include "web/plain_text.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
namespace rq = proto::console_request;
namespace ca = proto::console_answer;
namespace wc = proto::wish_change;
using testing::website_asks;

constexpr std::string_view site = "https://console.example.com";

bool has_toast(const testing::TestApp& t, const std::string& text) {
  for (const auto& toast : t.app->state.toasts)
    if (toast.text == text) return true;
  return false;
}

bool clickable(const std::string& text) {
  for (const auto& item : drawn_items())
    if (item.label == text) return item.clickable;
  return false;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An xdg-open in front of PATH that keeps its argument and a copy of the
// page it was given (the app removes the page after a while).
class Browser {
 public:
  Browser() : old_(getenv("PATH") ? getenv("PATH") : "") {
    const auto script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\ncp \"$1\" \"" << (dir_ / "page").string() << "\"\nprintf '%s' \"$1\" > \""
                          << (dir_ / "argument.tmp").string() << "\"\nmv \"" << (dir_ / "argument.tmp").string()
                          << "\" \"" << (dir_ / "argument").string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  ~Browser() { ::setenv("PATH", old_.c_str(), 1); }

  bool opened() const { return std::filesystem::exists(dir_ / "argument"); }
  std::string argument() const { return read_text(dir_ / "argument"); }
  std::string page() const { return read_text(dir_ / "page"); }

 private:
  quorvel::testing::TempDir dir_;
  std::string old_;
};

struct Office {
  Office() {
    website = s.world.device();
    {
      auto locked = s.world.server().lock_store();
      quorvel::testing::must(store::store_set_website(
          locked, store::Website{std::string(site), crypto::format_endpoint_id(website.id())}));
    }
    // A machine whose name looks like nas's.
    lookalike = s.runtime.block_on(s.world.join_machine("na5"));
    s.runtime.block_on(s.world.sign(s.desk));
  }

  proto::ConsoleAnswer ask(proto::ConsoleRequest request) {
    return s.runtime.block_on(website_asks(s.world, website, std::move(request)));
  }
  // The website asks for the changes; the wish's id.
  std::uint64_t wish(const proto::Secret& session, std::vector<proto::WishChange> changes) {
    auto asked = ask(rq::Wish{session, std::move(changes)});
    if (auto* refused = std::get_if<ca::Refused>(&asked))
      throw std::runtime_error("the wish was refused: " + refused->error.message);
    if (!std::holds_alternative<ca::Asked>(asked))
      throw std::runtime_error("the wish was not taken: answer " + std::to_string(asked.index()));
    return std::get<ca::Asked>(asked).wish;
  }
  proto::ConsoleAnswer wish_state(const proto::Secret& session, std::uint64_t id) {
    return ask(rq::WishState{session, id});
  }

  Browser browser;
  testing::ServedApp s{{.role = proto::Role::Admin}};
  quorvel::testing::WorldDevice website, lookalike;
};

WebsiteConsole& console_of(testing::TestApp& t) { return t.app->settings_pages.console; }

// The dialog of the next wish: whether its yes could be clicked in the
// frame that first drew it, then two more frames for its layout.
std::optional<bool> wish_shown(testing::TestApp& t) {
  if (!t.frames_until([&] { return console_of(t).wish.has_value(); }, 40s)) return std::nullopt;
  const bool yes_at_once = clickable("Yes, make the change");
  t.frame();
  t.frame();
  return yes_at_once;
}

bool shows_opened_from(const std::string& from) {
  const std::string end = ", from " + from;
  for (const auto& item : drawn_items())
    if (item.label.starts_with("Opened ") && item.label.ends_with(end)) return true;
  return false;
}

void past_first_second(testing::TestApp& t) {
  const auto until = std::chrono::steady_clock::now() + 1100ms;
  t.frames_until([&] { return std::chrono::steady_clock::now() >= until; }, 3s);
}

TEST(ConsolePage, AWishIsMadeOnlyAfterAYesAndThreeWithoutAYesEndTheConsole) {
  Office o;
  if (auto problem = o.s.start()) FAIL() << *problem;
  auto& t = *o.s.app;
  ASSERT_TRUE(o.s.frames_until_keys_bound()) << "the devices' post-quantum keys were not recorded";
  t.app->state.events.push_back(app_event::OpenPage{Page::console});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(std::string(site)); })) << console_of(t).error.value_or("");
  EXPECT_TRUE(t.ui.shows("It shows your people, devices, rules and activity. In a network with signed rules it can "
                         "also ask for changes: then this app shows each one in its own words and asks you. Nothing "
                         "changes without your yes here. Elsewhere it is for looking only."));
  EXPECT_FALSE(t.ui.shows("End it")) << "no console is open";

  // The browser is given a private page that forwards to the one-time
  // link; the link's secret never goes on the browser's command line.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open in the browser"));
  ASSERT_TRUE(t.frames_until([&] { return o.browser.opened(); })) << "the browser was not opened";
  const auto page_file = t.app->state.settings.state_dir / console_file_name;
  EXPECT_EQ(o.browser.argument(), page_file.string());
  struct stat st {};
  ASSERT_EQ(::stat(page_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string page = o.browser.page();
  const std::string before = "url=" + std::string(site) + "/#";
  const auto at = page.find(before);
  ASSERT_NE(at, std::string::npos) << page;
  const std::string secret_hex = page.substr(at + before.size(), 64);
  EXPECT_EQ(page, console_page_text(std::string(site) + "/#" + secret_hex));
  EXPECT_EQ(o.browser.argument().find(secret_hex), std::string::npos);
  ASSERT_TRUE(t.app->state.settings.prefs.website);
  EXPECT_EQ(t.app->state.settings.prefs.website->address, site);

  // The website enters with the link: the app sees its own console open.
  proto::Secret link;
  ASSERT_TRUE(crypto::from_hex_into(secret_hex, link.bytes));
  auto entered = o.ask(rq::Enter{link, "203.0.113.7"});
  ASSERT_TRUE(std::holds_alternative<ca::Entered>(entered));
  const proto::Secret session = std::get<ca::Entered>(entered).secret;
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("End it"); })) << "the open console was not shown";
  EXPECT_TRUE(t.frames_until([&] { return has_toast(t, "Your console is open on the website, from 203.0.113.7"); }));
  EXPECT_TRUE(shows_opened_from("203.0.113.7"));
  EXPECT_TRUE(t.ui.shows("Open again"));
  ASSERT_TRUE(std::holds_alternative<own_console::Opened>(console_of(t).own));
  EXPECT_FALSE(t.ui.shows("It was not opened by this app since it started, so it cannot ask for changes here. Open it "
                          "again to ask for changes from it."));

  // A port rule and a join key for a machine: described, then made after the yes.
  const auto versions = o.s.world.newest_stored();
  const auto first = o.wish(session, {wc::AddRule{"role:member", "nas", "", "8080"},
                                      wc::CreateKey{true, proto::Role::Member, false, 3600}});
  const auto yes_at_once = wish_shown(t);
  ASSERT_TRUE(yes_at_once) << "the wish was not shown";
  EXPECT_FALSE(*yes_at_once) << "a click carried over from before the dialog says yes";
  EXPECT_TRUE(t.ui.shows("The website asks for a change"));
  EXPECT_TRUE(t.ui.shows("New rule: members may reach ports 8080 on nas."));
  EXPECT_TRUE(t.ui.shows("A join key for a machine. It works once, for 1 hour, and is shown here in the app."));
  EXPECT_TRUE(t.ui.shows("Without an answer nothing changes, in 5 min."));
  EXPECT_EQ(o.s.world.newest_stored(), versions) << "something changed before the yes";
  past_first_second(t);
  ASSERT_TRUE(clickable("Yes, make the change"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Yes, make the change"));
  ASSERT_TRUE(t.frames_until([&] { return console_of(t).outcome.has_value(); }, 60s)) << "no tickets were shown";
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Made on the website's wish"));
  EXPECT_TRUE(t.ui.shows("These are shown here only, not on the website. Copy them before you close this."));
  EXPECT_TRUE(t.ui.shows("Run this on the machine, after installing Quorvel."));
  EXPECT_TRUE(t.ui.shows("It works for 59 minutes."));
  const auto& made = console_of(t).outcome->front().text;
  ASSERT_TRUE(made.starts_with("quorveld join ")) << made;
  EXPECT_TRUE(mesh::decode_join_ticket(made.substr(std::string_view("quorveld join ").size())));
  EXPECT_EQ(o.s.world.newest_stored(), versions + 1) << "one new version holds both changes";
  auto ended = o.wish_state(session, first);
  ASSERT_TRUE(std::holds_alternative<ca::Ended>(ended));
  const auto* done = std::get_if<proto::wish_progress::Done>(&std::get<ca::Ended>(ended).progress);
  ASSERT_TRUE(done) << "the website was not told it was done";
  EXPECT_TRUE(done->text.ends_with(" works now. A join key was made. It is shown in the app.")) << done->text;
  EXPECT_TRUE(has_toast(t, "Done. " + done->text));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Done"));
  t.frame();
  EXPECT_FALSE(console_of(t).outcome) << "the tickets are shown once";

  // Tags for a machine whose name looks like nas's: the dialog says so, and
  // a no changes nothing.
  const auto second = o.wish(session, {wc::Tags{o.lookalike.id(), {"web"}, {}}});
  ASSERT_TRUE(wish_shown(t));
  bool noted = false;
  for (const auto& item : drawn_items())
    noted = noted || (item.label.starts_with("na5 looks like nas (code ") &&
                      item.label.ends_with("), which is another device.") &&
                      item.label.find(web::device_code(o.lookalike.id())) == std::string::npos);
  EXPECT_TRUE(noted) << "no note that na5 looks like nas";
  EXPECT_TRUE(t.ui.shows("na5 is the name that the device gave itself. Its code is " +
                         web::device_code(o.lookalike.id()) + "."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "No"));
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "Nothing was changed"); }));
  auto refused = o.wish_state(session, second);
  ASSERT_TRUE(std::holds_alternative<ca::Ended>(refused));
  EXPECT_TRUE(std::holds_alternative<proto::wish_progress::No>(std::get<ca::Ended>(refused).progress));
  EXPECT_EQ(o.s.world.newest_stored(), versions + 1) << "a no changed the rules";

  // Two more: the third no in a row ends the console.
  for (int i = 0; i < 2; ++i) {
    const auto id = o.wish(session, {wc::RemoveRule{999}});
    ASSERT_TRUE(wish_shown(t));
    EXPECT_TRUE(t.ui.shows("The website asks for something that this app does not do"));
    EXPECT_FALSE(t.ui.shows("Yes, make the change")) << "a wish this app cannot make has only its no";
    ASSERT_TRUE(t.ui.click_on(*t.app, "No"));
    // The website asks again only once the control plane has the no.
    ASSERT_TRUE(t.frames_until([&] {
      const auto state = o.wish_state(session, id);
      const auto* ended = std::get_if<ca::Ended>(&state);
      return !ended || !std::holds_alternative<proto::wish_progress::Waiting>(ended->progress);
    }))
        << "the no did not reach the control plane";
  }
  EXPECT_TRUE(has_toast(t, "You said no 3 times in a row, so this app takes no more wishes from that console"));
  ASSERT_TRUE(t.frames_until([&] { return has_toast(t, "The console on the website has ended"); }));
  EXPECT_TRUE(std::holds_alternative<ca::Closed>(o.ask(rq::View{session, true, {}})))
      << "the website still sees the console";
  EXPECT_TRUE(t.frames_until([&] { return t.ui.shows("Open in the browser"); }));
  EXPECT_EQ(o.s.world.newest_stored(), versions + 1);
  o.s.machine.reset();
  EXPECT_EQ(o.s.stop(), 0);
}

TEST(ConsolePage, TextsOfTimeLeft) {
  struct Case {
    std::uint64_t ms;
    std::string text;
  };
  const Case cases[] = {{0, "less than a minute"},        {59'999, "less than a minute"}, {60'000, "1 minute"},
                        {119'999, "1 minute"},            {7'199'999, "119 minutes"},     {7'200'000, "2 hours"},
                        {172'799'999, "47 hours"},        {172'800'000, "2 days"}};
  for (const auto& c : cases) EXPECT_EQ(time_left_text(c.ms), c.text) << c.ms;
  EXPECT_EQ(wish_minutes_left(1s), 5u);
  EXPECT_EQ(wish_minutes_left(299s), 1u);
  EXPECT_EQ(wish_minutes_left(299500ms), 0u);
  EXPECT_EQ(wish_minutes_left(400s), 0u);
}

// What the website hears of a wish after the yes: what was done, and what
// failed after it, in 400 bytes and "...", never half a character.
TEST(ConsolePage, TheAnswerOfAWish) {
  namespace wo = proto::wish_outcome;
  const std::string long_text(1000, 'a');
  // "é" is two bytes: the one at bytes 399 and 400 goes whole.
  const std::string straddling = std::string(399, 'a') + "\u00e9" + "bbb";
  struct Case {
    std::string message;
    std::optional<std::string> failure;
    proto::WishOutcome answer;
  };
  const Case cases[] = {
      {"Rule added.", std::nullopt, wo::Done{"Rule added."}},
      {"Rule added.", "The key was not made.", wo::Failed{"Rule added. Then this failed: The key was not made."}},
      {"", "Nothing could be read.", wo::Failed{"Nothing could be read."}},
      {long_text, std::nullopt, wo::Done{std::string(400, 'a') + "..."}},
      {std::string(400, 'a'), std::nullopt, wo::Done{std::string(400, 'a')}},
      {straddling, std::nullopt, wo::Done{std::string(399, 'a') + "..."}},
      {"", long_text, wo::Failed{std::string(400, 'a') + "..."}},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> failure =
        c.failure ? std::optional<std::string_view>(*c.failure) : std::nullopt;
    EXPECT_EQ(wish_answer_text(c.message, failure), c.answer) << c.message.substr(0, 20);
  }
}

}  // namespace
}  // namespace quorvel::desktop
