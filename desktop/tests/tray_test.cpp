// The tray: its menu as a function of the app's state, and the item served
// on a private session bus to a stand-in watcher, whose clicks reach the
// app; desktop notifications to a stand-in notification service.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "crypto/endpoint_id.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/session_bus.hpp"
#include "desktop/tray/logo_pixels.hpp"
#include "desktop/tray/tray_item.hpp"
#include "desktop/tray/tray_menu.hpp"

namespace quorvel::desktop {
namespace {

using testing::AppOptions;
using testing::item_labelled;
using testing::last_event;
using testing::SessionBus;
using testing::TestApp;

// Flattens a menu into one string per entry, so that a test compares texts, order and kinds in one
// step. The prefix tells the kinds apart: "nas" is a row that can be clicked, "label:nas" is plain
// text. Of a submenu only the title is taken; its entries need a call of their own.
std::vector<std::string> labels(const std::vector<TrayEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (auto* l = std::get_if<tray_entry::Label>(&e)) out.push_back("label:" + l->text);
    if (auto* a = std::get_if<tray_entry::Action>(&e)) out.push_back(a->text);
    if (auto* c = std::get_if<tray_entry::Check>(&e)) out.push_back(std::string(c->ticked ? "[x] " : "[ ] ") + c->text);
    if (std::holds_alternative<tray_entry::Separator>(e)) out.push_back("---");
    if (auto* s = std::get_if<std::shared_ptr<const TraySubmenu>>(&e)) out.push_back("menu:" + (*s)->text);
  }
  return out;
}

// Returns the first submenu whose title begins with the given text, or null. A prefix is enough
// because the title can carry counts, as in "Machines (3 of 5 online)". The pointer is borrowed:
// the menu must outlive it.
const TraySubmenu* submenu(const TrayMenu& menu, std::string_view starting) {
  for (const auto& e : menu.entries)
    if (auto* s = std::get_if<std::shared_ptr<const TraySubmenu>>(&e))
      if ((*s)->text.starts_with(starting)) return s->get();
  return nullptr;
}

// Only the first byte is set, so ids differ for n from 0 to 255; 256 would give the same id as 0.
proto::EndpointId id_of(int n) {
  proto::EndpointId id{};
  id[0] = static_cast<std::uint8_t>(n);
  return id;
}

TEST(TrayMenu, OutsideANetwork) {
  LinkSnapshot link;
  TrayInput input;
  // This name comes from the saved machines, as input.machines stays empty here; it is the row
  // expected in the submenu at the end.
  input.saved = {{id_of(9), "home nas"}};
  input.keep_running = 2;
  auto menu = build_tray_menu(link, input);
  EXPECT_EQ(labels(menu.entries), (std::vector<std::string>{"label:Not in a network", "Copy this device\u2019s ID",
                                                            "---", "menu:Machines", "---", "[ ] Start when I sign in",
                                                            "[ ] Notify me when a machine goes offline or comes back",
                                                            "---", "Open Quorvel", "Settings", "Quit Quorvel"}));
  EXPECT_TRUE(menu.dimmed);
  EXPECT_EQ(menu.tip, "Quorvel\nNot in a network");
  ASSERT_TRUE(submenu(menu, "Machines"));
  EXPECT_EQ(labels(submenu(menu, "Machines")->entries), (std::vector<std::string>{"home nas"}));
}

TEST(TrayMenu, ConnectedWithMachinesInOrder) {
  LinkSnapshot link;
  link.state.status = LinkStatus::connected;
  link.network_name = "office";
  link.my_name = "laptop";
  TrayInput input;
  // After the name and id come whether the machine is online and whether this device has shell
  // access to it. The names are deliberately out of order, so the expected lists below show the
  // sorting.
  input.machines = {{"zeta", id_of(1), true, true},
                    {"alpha", id_of(2), false, true},
                    {"beta", id_of(3), true, false},
                    {"ab", id_of(4), true, true},
                    {"gamma", id_of(5), false, false}};
  input.keep_running = 1;
  auto menu = build_tray_menu(link, input);
  EXPECT_FALSE(menu.dimmed);
  EXPECT_EQ(labels(menu.entries)[0], "label:office: connected");
  EXPECT_EQ(labels(menu.entries)[1], "label:This device: laptop");
  auto* machines = submenu(menu, "Machines");
  ASSERT_TRUE(machines);
  EXPECT_EQ(machines->text, "Machines (3 of 5 online)");
  // Online machines come first, each group sorted by name. A row can be clicked only when the
  // machine is online and gives shell access. gamma has neither, and "(offline)" is the reason
  // shown.
  EXPECT_EQ(labels(machines->entries),
            (std::vector<std::string>{"\u25CF ab", "label:\u25CF beta (no shell access)", "\u25CF zeta",
                                      "label:\u25CB alpha (offline)", "label:\u25CB gamma (offline)"}));

  // While reconnecting: names alone, clickable with shell access.
  link.state.status = LinkStatus::reconnecting;
  auto again = build_tray_menu(link, input);
  // The order still follows the last known online flags, although dots and counts are gone: ab,
  // beta and zeta stay ahead of alpha and gamma. alpha can now be clicked, as its offline flag no
  // longer blocks it.
  EXPECT_EQ(labels(submenu(again, "Machines")->entries),
            (std::vector<std::string>{"ab", "label:beta (no shell access)", "zeta", "alpha",
                                      "label:gamma (no shell access)"}));
  EXPECT_EQ(submenu(again, "Machines")->text, "Machines");
}

TEST(TrayMenu, ThirtyMachinesAreCutAtTwentyFive) {
  LinkSnapshot link;
  link.state.status = LinkStatus::connected;
  TrayInput input;
  for (int i = 0; i < 30; ++i) input.machines.push_back({fmt::format("m{:02}", i), id_of(i), true, true});
  auto menu = build_tray_menu(link, input);
  auto* machines = submenu(menu, "Machines");
  // 25 machines and two more entries, the last of them "Show all machines". The title still counts
  // all 30.
  ASSERT_EQ(machines->entries.size(), 27u);
  EXPECT_EQ(labels(machines->entries).back(), "Show all machines");
  EXPECT_EQ(machines->text, "Machines (30 of 30 online)");
}

TEST(TrayMenu, ExitChoices) {
  // The first argument is the exit in use, the second the exits allowed now. "off" leads each
  // list. An exit in use that is not allowed, like "gateway" below, stays listed with a note, so
  // the current choice does not vanish from the menu.
  EXPECT_EQ(exit_choices("off", {}), (std::vector<ExitChoice>{{"off", "Directly (no exit)"}}));
  EXPECT_EQ(exit_choices("gateway", {}),
            (std::vector<ExitChoice>{{"off", "Directly (no exit)"}, {"gateway", "gateway (not allowed now)"}}));
  EXPECT_EQ(exit_choices("any", {"gw1", "gw2"}),
            (std::vector<ExitChoice>{
                {"off", "Directly (no exit)"}, {"any", "Any exit that is there"}, {"gw1", "gw1"}, {"gw2", "gw2"}}));
}

TEST(TrayItem, IconsAndLabels) {
  // A menu host reads a single underscore as the mark of an access key, so each one is doubled:
  // one becomes two, two become four.
  EXPECT_EQ(tray_label("my_nas__2"), "my__nas____2");
  // ARGB in network order: the centre of the square is the mark's ink or
  // the background, never transparent; a corner is transparent.
  auto connected = tray_icon_argb(22, false);
  auto dimmed = tray_icon_argb(22, true);
  ASSERT_EQ(connected.size(), 22u * 22 * 4);
  // Alpha is the first byte of a pixel here, so index 0 is the alpha of the top left pixel.
  EXPECT_EQ(connected[0], 0) << "the corner is outside the rounded square";
  // Row 11, column 2, at four bytes a pixel: 4 * 244 = 976. That is near the left edge at half
  // height, where the background shows. Alpha is at 976 and the colour in the three bytes after
  // it.
  const std::size_t inside = 4 * (11 * 22 + 2);
  EXPECT_EQ(connected[inside], 255);
  EXPECT_EQ(std::vector<int>(connected.begin() + inside + 1, connected.begin() + inside + 4),
            (std::vector<int>{94, 224, 192}));
  EXPECT_EQ(std::vector<int>(dimmed.begin() + inside + 1, dimmed.begin() + inside + 4),
            (std::vector<int>{90, 98, 114}));
}

TEST(TrayItem, TheMarkIsAVWithTheDotBelow) {
  const auto accent = rasterize_logo(48, logo_style(true, 94, 224, 192, false, 6, 34, 28));
  const auto ring = rasterize_logo(48, logo_style(true, 90, 98, 114, true, 255, 255, 255));
  // Reads one pixel of a 48 pixel wide image, row by row. Alpha comes last in these bytes, unlike
  // in the icon data of the test above.
  auto pixel = [](const std::vector<std::uint8_t>& p, int x, int y) {
    const auto at = p.begin() + 4 * (y * 48 + x);
    return std::vector<int>(at, at + 4);
  };
  const std::vector<int> mark{6, 34, 28, 255}, background{94, 224, 192, 255};
  EXPECT_EQ(pixel(accent, 0, 0), (std::vector<int>{0, 0, 0, 0})) << "the corner";
  EXPECT_EQ(pixel(accent, 24, 0), background) << "the top of the centre column";
  EXPECT_EQ(pixel(accent, 24, 22), mark) << "where the strokes meet";
  EXPECT_EQ(pixel(accent, 13, 11), mark) << "the left stroke's top";
  EXPECT_EQ(pixel(accent, 34, 11), mark) << "the right stroke's top";
  EXPECT_EQ(pixel(accent, 24, 34), mark) << "the dot, under the strokes";
  EXPECT_EQ(pixel(accent, 34, 24), background) << "nothing right of the middle";
  EXPECT_EQ(pixel(ring, 24, 34), (std::vector<int>{90, 98, 114, 255})) << "the ring leaves its centre";
}

TEST(TrayItem, ServedToTheWatcherAndItsClicksReachTheApp) {
  SessionBus bus;
  const auto commands = bus.dir() / "commands";
  auto watcher = bus.start("tray_watcher.py", {commands.string()});
  // The watcher's first line of output shows that it is up. Without this wait the app could start
  // first, which is the case of the next test.
  ASSERT_TRUE(watcher->wait_for_lines(1, std::chrono::seconds(30))) << watcher->err();

  AppOptions with_tray;
  with_tray.tray = true;
  TestApp t(with_tray);
  ASSERT_TRUE(t.frames_until([&] { return last_event(*watcher, "layout").has_value(); })) << watcher->err();
  // No wait is needed: the watcher has already reported a layout, and the registration is expected
  // to be there by then.
  auto registered = last_event(*watcher, "registered");
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["id"], "quorvel");
  EXPECT_EQ((*registered)["title"], "Quorvel");
  EXPECT_EQ((*registered)["status"], "Active");
  EXPECT_EQ((*registered)["tooltip"], nlohmann::json::array({"Quorvel", "Not in a network"}));
  // Width, height and byte count of each icon, at four bytes a pixel: 22 * 22 * 4 = 1936.
  EXPECT_EQ((*registered)["icons"], nlohmann::json::parse("[[22,22,1936],[32,32,4096],[48,48,9216]]"));
  EXPECT_EQ((*registered)["corner"], nlohmann::json::parse("[0,0,0,0]"));
  EXPECT_TRUE(t.app->state.settings.tray_present);

  auto layout = *last_event(*watcher, "layout");
  const auto* status = item_labelled(layout["items"], "Not in a network");
  ASSERT_TRUE(status);
  EXPECT_FALSE((*status)["enabled"]);
  const auto* notify = item_labelled(layout["items"], "Notify me when a machine goes offline or comes back");
  ASSERT_TRUE(notify);
  EXPECT_EQ((*notify)["toggle"], 0);

  // A click in the host's menu reaches the app through the presence channel.
  std::ofstream(commands, std::ios::app) << "click Copy this device\u2019s ID\n";
  const auto id = crypto::format_endpoint_id(t.app->state.endpoint->id());
  // The watcher is another process, so the click arrives some time later; frames have to run until
  // the app has handled it.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.clipboard == id; })) << watcher->out();

  // A switch changes the setting; the tick comes with the next menu.
  const auto revision = layout["revision"].get<int>();
  // Appending keeps the earlier commands in the file, and the temporary stream closes at the end
  // of the statement, so the line is written out before the wait begins.
  std::ofstream(commands, std::ios::app) << "click Notify me when a machine goes offline or comes back\n";
  ASSERT_TRUE(t.frames_until([&] {
    auto now = last_event(*watcher, "layout");
    return now && (*now)["revision"].get<int>() > revision;
  }));
  EXPECT_TRUE(t.app->state.settings.prefs.notify);
  // The switch must also reach the preferences file, not just the running app.
  EXPECT_TRUE(load_prefs_file(t.state_dir).notify);
  // This replaces the JSON in which status and notify were looked up; neither pointer may be used
  // from here on.
  layout = *last_event(*watcher, "layout");
  EXPECT_EQ((*item_labelled(layout["items"], "Notify me when a machine goes offline or comes back"))["toggle"], 1);

  // Quit from the tray ends the app.
  std::ofstream(commands, std::ios::app) << "click Quit Quorvel\n";
  ASSERT_TRUE(t.frames_until([&] { return t.app->quitting; }));
}

TEST(TrayItem, AWatcherThatComesLaterFindsTheItem) {
  SessionBus bus;
  AppOptions with_tray;
  with_tray.tray = true;
  TestApp t(with_tray);
  ASSERT_TRUE(t.frames_until([&] { return t.app->presence.tray != nullptr; }));
  // One more frame after the tray exists, so that the check below sees the app's state with the
  // tray already in place.
  t.frame();
  EXPECT_FALSE(t.app->state.settings.tray_present) << "no watcher yet";
  auto watcher = bus.start("tray_watcher.py", {(bus.dir() / "commands").string()});
  ASSERT_TRUE(t.frames_until([&] { return last_event(*watcher, "registered").has_value(); })) << watcher->err();
  // Waited for separately: the watcher reporting the item does not mean that the app has already
  // taken note of the watcher.
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.settings.tray_present; }));
}

TEST(Notifications, BodiesAreEscapedAndAFailureCostsOnlyTheNotification) {
  // "&" and "<" are escaped, ">" is left alone. Text that already looks escaped is escaped again,
  // "&lt;" to "&amp;lt;", so the person reads exactly what was passed in.
  EXPECT_EQ(escape_notification_body("a<b & c > &lt;"), "a&lt;b &amp; c > &amp;lt;");
  SessionBus bus;
  // Has to come before the service starts: with nobody to take the call, the result is false and
  // nothing is thrown.
  EXPECT_FALSE(notify_desktop({"nas went offline", ""})) << "no service on the bus";
  auto service = bus.start("notifications.py");
  ASSERT_TRUE(service->wait_for_lines(1, std::chrono::seconds(30))) << service->err();
  ASSERT_TRUE(notify_desktop({"3 machines are back online", "a, b & <c>"}));
  ASSERT_TRUE(service->wait_for_lines(2, std::chrono::seconds(30)));
  // The first line only said that the service was ready; what follows the first line break is the
  // notification as JSON.
  auto got = nlohmann::json::parse(service->out().substr(service->out().find('\n') + 1));
  EXPECT_EQ(got["app"], "Quorvel");
  // 0 means a new notification that replaces none; the timeout of -1 below leaves the duration to
  // the service.
  EXPECT_EQ(got["replaces"], 0);
  EXPECT_EQ(got["icon"], "quorvel");
  EXPECT_EQ(got["summary"], "3 machines are back online");
  EXPECT_EQ(got["body"], "a, b &amp; &lt;c>");
  EXPECT_EQ(got["hints"]["desktop-entry"], "quorvel");
  EXPECT_EQ(got["timeout"], -1);
}

TEST(Notifications, MachineChangesAreToldOnceTheyLastTenSeconds) {
  using namespace std::chrono_literals;
  MachineNotices notices;
  // Time is passed in with each call, so the test moves through seconds by arithmetic and never
  // sleeps.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<MachineState> machines{{"nas", id_of(1), true}, {"pi", id_of(2), true}, {"db", id_of(3), false}};
  EXPECT_TRUE(notices.changes(t0, machines).notices.empty()) << "the first look announces nothing";
  machines[0].online = false;
  auto pending = notices.changes(t0 + 1s, machines);
  EXPECT_TRUE(pending.notices.empty());
  // Counted from the time of the call: the change was first seen at 1 s and is due at 11 s, so the
  // full ten seconds remain.
  EXPECT_EQ(pending.next_due, std::chrono::steady_clock::duration(10s));
  // Back within ten seconds: never told.
  machines[0].online = true;
  EXPECT_TRUE(notices.changes(t0 + 9s, machines).notices.empty());
  // 12 s is past the 11 s at which the first change was due; an empty next_due shows that the
  // return at 9 s dropped it.
  EXPECT_FALSE(notices.changes(t0 + 12s, machines).next_due);

  machines[0].online = false;
  machines[2].online = true;
  (void)notices.changes(t0 + 20s, machines);
  // Seen at 20 s and told at exactly 30 s: the ten second limit is inclusive. The two directions
  // give two notices, and one machine alone is named in the summary with an empty body.
  auto told = notices.changes(t0 + 30s, machines);
  ASSERT_EQ(told.notices.size(), 2u);
  EXPECT_EQ(told.notices[0].summary, "nas went offline");
  EXPECT_EQ(told.notices[0].body, "");
  EXPECT_EQ(told.notices[1].summary, "db is back online");

  // An entirely new list. Neither the machines that are gone nor those seen for the first time
  // cause a notice, as the single one below shows.
  machines = {{"a", id_of(7), true}, {"b", id_of(4), false}, {"c", id_of(5), false}, {"d", id_of(6), false}};
  (void)notices.changes(t0 + 40s, machines);
  for (auto& m : machines) m.online = true;
  (void)notices.changes(t0 + 41s, machines);
  told = notices.changes(t0 + 51s, machines);
  // Changes of the same direction that fall due together are merged: first seen at 41 s, told at
  // 51 s. "a" was online from the start, so the count is three and the body names only b, c and d.
  ASSERT_EQ(told.notices.size(), 1u);
  EXPECT_EQ(told.notices[0].summary, "3 machines are back online");
  EXPECT_EQ(told.notices[0].body, "b, c and d");
}

}  // namespace
}  // namespace quorvel::desktop
