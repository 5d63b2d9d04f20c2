// The People page against the test world: an admin invites a person from
// the page, the ticket it shows lets a new computer join as that person,
// who then shows on the page with the computer; the admin makes them an
// admin and back and removes them, and cannot demote or remove themself.
// Beside it the page's texts and the grouping of devices into computers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/timeout.hpp"
#include "control/world/control_watch.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/people/computers.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/people/person_card.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/drawn_fill.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/join_ticket.hpp"

namespace quorvel::desktop {
namespace {

// Whether the last frame drew a widget labelled `text` that takes a click.
bool clickable(const std::string& text) {
  for (const auto& item : drawn_items())
    if (item.label == text) return item.clickable;
  return false;
}

TEST(People, TheInviteTextsFollowTheLifetimeAndTheAddress) {
  struct Case {
    std::uint64_t secs;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{3599, "0 hours"}, {3600, "1 hour"}, {7200, "2 hours"}, {86399, "23 hours"},
                                         {86400, "1 day"}, {172800, "2 days"}, {604800, "7 days"}})
    EXPECT_EQ(lifetime_text(c.secs), c.text) << c.secs;
  EXPECT_TRUE(invite_text(std::nullopt, "T", 3600).starts_with("You are invited to Quorvel on Quorvel.\n"));
  // The steps are those of this system's Linux computers: no installer,
  // no other system's commands, no web address.
  EXPECT_EQ(invite_text("office", "TICKET", 604800),
            "You are invited to office on Quorvel.\n\n"
            "1. Open the Quorvel app (the program quorvel) on a Linux computer.\n"
            "2. Paste the invite into its sign-in pane and choose Join network.\n\n"
            "TICKET\n\nThe invite works once, within 7 days. Do not share it.\n");
  EXPECT_EQ(people_subtitle(0, 0), "Who can use this network");
  EXPECT_EQ(people_subtitle(1, 1), "1 person with 1 device");
  EXPECT_EQ(people_subtitle(3, 0), "3 people with 0 devices");

  const std::vector<proto::User> here{{"carol@example.com", "Carol", proto::Role::Admin, 1, 0}};
  struct Address {
    std::string email;
    std::optional<std::string> problem;
  };
  const std::string incomplete = "This is not a complete email address";
  for (const auto& c : std::vector<Address>{{"   ", "Enter an email address"},
                                            {"@example.com", incomplete},
                                            {"dave@example", incomplete},
                                            {"dave smith@example.com", incomplete},
                                            {"dave,x@example.com", incomplete},
                                            {std::string(243, 'd') + "@example.com", incomplete},
                                            {" Carol@Example.com ", std::string(already_here_text)},
                                            {"dave@example.com", std::nullopt}})
    EXPECT_EQ(invite_email_problem(c.email, here), c.problem) << c.email;

  const auto sorted = sorted_people({{"b@x.io", "bob"}, {"a@x.io", "Alice"}, {"c@x.io", "   "}});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(display_name(sorted[0]), "Alice");
  EXPECT_EQ(display_name(sorted[1]), "bob");
  EXPECT_EQ(display_name(sorted[2]), "c@x.io");
}

proto::Device client(std::string name, std::string host, std::optional<std::string> user, bool online = true,
                     std::string os = "linux") {
  proto::Device d;
  d.name = std::move(name);
  d.kind = proto::DeviceKind::Client;
  d.info = {std::move(host), std::move(os), "x86_64", "0.5.0"};
  d.online = online;
  if (!online) d.last_seen_ms = 1000;
  d.user = std::move(user);
  return d;
}

// A person's app, network service and command line on one computer are one
// entry; the same programs twice, or another person's, are not.
TEST(People, DevicesOfOneComputerAreOneEntry) {
  const std::optional<std::string> carol = "carol@example.com", dave = "dave@example.com";
  std::vector<proto::Device> devices{
      client("desk-cli", "Desk.lan-cli", carol),   client("desk", "desk.lan", carol, false),
      client("desk-net", "desk.lan-network", carol), client("davebox", "desk.lan", dave),
      client("mac", "mac", carol, true, "macos"), client("mac2", "mac", carol, true, "macos")};
  proto::Device machine;
  machine.name = "nas";
  machine.kind = proto::DeviceKind::Agent;
  devices.push_back(machine);
  const std::vector<proto::User> people{{*carol, "Carol"}};
  const auto computers = group_people_computers(devices, people);
  ASSERT_EQ(computers.size(), 3u) << "dave's and the machine are not carol's; two apps on mac stay apart";
  EXPECT_EQ(computers[0].name, "desk");
  ASSERT_EQ(computers[0].devices.size(), 3u);
  EXPECT_EQ(computers[0].devices[0]->name, "desk") << "the app first";
  EXPECT_EQ(computers[0].devices[2]->name, "desk-cli");
  EXPECT_EQ(computer_subtitle(computers[0]), "Linux \u00B7 App, private network and command line");
  // The app is offline and the command line does not count: the network
  // service's presence is the computer's.
  EXPECT_EQ(computer_status(computers[0], 2000).text, "Online");
  EXPECT_EQ(computers[1].name, "mac");
  EXPECT_EQ(computers[2].name, "mac2");

  struct Kind {
    proto::Device device;
    std::string label, seen;
  };
  for (const auto& c : std::vector<Kind>{{client("a", "a-cli", carol), "Command line", "Command line"},
                                         {client("b", "b-network", carol, false), "Private network", "Last seen"},
                                         {client("c", "c", carol), "App", "Online"}})
    EXPECT_TRUE(app_kind_label(c.device) == c.label && device_presence_text(c.device, 2000).starts_with(c.seen))
        << c.device.name;
  auto never = client("n", "n-network", carol, false);
  never.last_seen_ms.reset();
  EXPECT_EQ(app_kind_label(never), "Private network") << "the network service even when never seen";
  EXPECT_EQ(device_presence_text(never, 0), "Not seen online yet");
}

// What the page says of a device, a person and their machines.
TEST(People, TextsOfDevicesAndOfAPersonsCard) {
  const std::optional<std::string> carol = "carol@example.com";
  const std::uint64_t now = 10'000'000'000;
  auto seen = [&](std::string host, std::optional<std::uint64_t> at, bool online = false) {
    auto d = client(host, host, carol, online);
    d.last_seen_ms = at;
    return d;
  };
  struct Seen {
    proto::Device device;
    std::string last_seen, role;
  };
  const std::string cli_role =
      "The command line of a computer (qv), also for scripts and AI assistants. It is there only while a command "
      "runs. Activity shows what it does.";
  const std::string net_role = "Lets all programs on the computer use private names and addresses. ";
  for (const auto& c : std::vector<Seen>{
           {seen("desk", now - 500, true), "Online", "Online"},
           {seen("desk", now - 90'000), "Last seen 1 min ago", "Last seen 1 min ago"},
           {seen("desk", now - 9'000), "Last seen just now", "Last seen just now"},
           {seen("desk", now + 60'000), "Last seen just now", "Last seen just now"},
           {seen("desk", std::nullopt), "Never connected", cli_role},
           {seen("desk-network", std::nullopt), "Never connected", net_role + "Not seen online yet"},
           {seen("desk-network", now - 7'200'000), "Last seen 2 h ago", net_role + "Last seen 2 h ago"},
           {seen("desk-cli", now, true), "Online", cli_role},
       }) {
    EXPECT_EQ(last_seen_text(c.device, now), c.last_seen) << c.device.info.hostname;
    EXPECT_EQ(device_role_text(c.device, now), c.role) << c.device.info.hostname;
  }
  proto::Device machine;
  machine.kind = proto::DeviceKind::Agent;
  machine.online = true;
  EXPECT_EQ(device_role_text(machine, now), "Online");

  // How many of a person's computers are online: not by the command line.
  const std::vector<proto::Device> app_off_cli_on{seen("desk", now - 1000), seen("desk-cli", now, true)};
  const std::vector<proto::Device> network_only{seen("lap", now - 1000), seen("lap-network", now, true)};
  for (const auto& [devices, online] : std::vector<std::pair<std::vector<proto::Device>, bool>>{
           {app_off_cli_on, false}, {network_only, true}}) {
    std::vector<const proto::Device*> refs;
    for (const auto& d : devices) refs.push_back(&d);
    const auto computers = group_computers(refs);
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computer_online(computers[0]), online) << devices[0].name;
  }
  EXPECT_EQ(person_summary_text(1, 0), "1 device");
  EXPECT_EQ(person_summary_text(3, 2), "3 devices, 2 online");
  struct Caption {
    std::size_t count, machines;
    std::string text;
  };
  for (const auto& c : std::vector<Caption>{{0, 3, "Can use no machine"},
                                            {1, 1, "Can use 1 machine"},
                                            {2, 2, "Can use all 2 machines"},
                                            {2, 5, "Can use 2 machines"}})
    EXPECT_EQ(machines_caption(c.count, c.machines), c.text) << c.count << " of " << c.machines;
  EXPECT_EQ(names_with_more({"a", "b"}, 5), "a and b");
  EXPECT_EQ(names_with_more({"a", "b", "c", "d", "e", "f"}, 5), "a, b, c, d, e and 1 more");
  // Three people start open, four closed; a search opens them all; a flip
  // turns the default round.
  EXPECT_TRUE(card_open(3, false, false));
  EXPECT_FALSE(card_open(4, false, false));
  EXPECT_TRUE(card_open(4, true, false));
  EXPECT_TRUE(card_open(4, false, true));
  EXPECT_FALSE(card_open(3, false, true));
}

// A thousand people with three devices each: the list is laid out where it
// is in view, so that one frame's drawing stays within what a window holds
// (drawn whole, it stopped the app).
TEST(People, AThousandPeopleAreListedWithoutStoppingTheApp) {
  testing::TestApp t;
  std::vector<proto::User> people;
  auto& members = t.app->state.link.members;
  for (int i = 0; i < 1000; ++i) {
    const auto email = fmt::format("person-{}@example.com", i);
    people.push_back({email, fmt::format("Person {}", i), proto::Role::Member, 3, 0});
    for (const char* suffix : {"", "-network", "-cli"})
      members.push_back(client(fmt::format("laptop-{}{}", i, suffix), fmt::format("laptop-{}{}", i, suffix), email));
  }
  t.app->people.people.value = people;
  testing::PageOnly page(*t.app, people_page);
  for (int i = 0; i < 5; ++i) t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("1000 people with 1000 devices"));
  EXPECT_TRUE(t.ui.shows("Person 0"));
  EXPECT_FALSE(t.ui.shows("Person 999")) << "a card far out of view was laid out";
  ASSERT_LT(ImGui::GetDrawData()->TotalVtxCount, 1 << 16);
}

// The labels of the last frame that hold `text`.
std::vector<DrawnItem> labelled(const std::string& text) {
  std::vector<DrawnItem> out;
  for (const auto& item : drawn_items())
    if (item.label == text) out.push_back(item);
  return out;
}

void click_item(testing::TestApp& t, WindowApp& page, const DrawnItem& item) {
  t.ui.click(page, (item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
  t.ui.frame(page);
}

// An admin's page whose own device joined with the network's admin ticket
// and belongs to no person: Carol with one computer of three programs, Dave
// without a device, a device of nobody. The admin's device is listed as an
// admin's, marked as the one in use and not offered for removal; a
// computer's card offers each of its parts for removal alone.
TEST(People, ComputersOpenTheirDevicesAndTheDeviceInUseIsNeverOffered) {
  testing::TestApp t;
  const std::optional<std::string> carol = "carol@example.com";
  auto numbered = [](proto::Device d, std::uint8_t n) {
    d.id[0] = n;
    return d;
  };
  auto admin = numbered(client("admin-desk", "admin-desk", std::nullopt), 1);
  admin.role = proto::Role::Admin;
  auto& link = t.app->state.link;
  link.me = admin;
  link.members = {admin,
                  numbered(client("desk", "desk", carol), 2),
                  numbered(client("desk-network", "desk-network", carol), 3),
                  numbered(client("desk-cli", "desk-cli", carol, false), 4),
                  numbered(client("kiosk", "kiosk", std::nullopt, false), 5)};
  link.members.back().role = proto::Role::Member;
  t.app->people.people.value = std::vector<proto::User>{{*carol, "Carol", proto::Role::Member, 3, 0},
                                                        {"dave@example.com", "Dave", proto::Role::Member, 0, 0}};
  testing::PageOnly page(*t.app, people_page);
  for (int i = 0; i < 4; ++i) t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("Uses Quorvel on")) << "two people: the cards start open";
  EXPECT_TRUE(t.ui.shows("Carol, 1 device, 1 online, hide")) << "Carol's three programs are one computer";
  EXPECT_TRUE(t.ui.shows("New invite"));
  EXPECT_TRUE(t.ui.shows("No device yet"));
  EXPECT_TRUE(t.ui.shows("Admin devices"));
  EXPECT_TRUE(t.ui.shows("Linux \u00B7 App"));
  EXPECT_TRUE(t.ui.shows("Devices that belong to nobody")) << "the kiosk";
  EXPECT_FALSE(t.ui.shows("is the only one here"));

  // Carol's computer: its card lists its three parts, each for removal alone.
  ASSERT_EQ(labelled("desk").size(), 2u) << "the painted name and the row";
  click_item(t, page, labelled("desk").back());
  t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("Remove all of it"));
  EXPECT_TRUE(clickable("Remove all of it"));
  const auto parts = labelled("Remove only this part");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[1].clickable);
  click_item(t, page, parts[1]);

  auto& confirm = t.app->people.confirm;
  ASSERT_TRUE(confirm && std::holds_alternative<person_confirm::RemoveDevices>(*confirm));
  const auto& removal = std::get<person_confirm::RemoveDevices>(*confirm);
  EXPECT_EQ(removal.name, "desk-network");
  ASSERT_EQ(removal.devices.size(), 1u);
  EXPECT_EQ(removal.devices[0].id[0], 3);
  confirm.reset();
  for (int i = 0; i < 3; ++i) t.ui.frame(page);

  // The admin's own device: its card says so and cannot remove it.
  const auto own = labelled("admin-desk");
  ASSERT_FALSE(own.empty());
  click_item(t, page, own.back());
  t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("This is the device you are using."));
  EXPECT_TRUE(t.ui.shows("Remove device"));
  EXPECT_FALSE(clickable("Remove device"));
  EXPECT_FALSE(t.ui.shows("Remove only this part")) << "a computer of one device has no parts";

  // Four people: the cards start closed, a search opens them, the summary
  // button opens one and closes it again.
  t.app->people.people.value->push_back({"erin@example.com", "Erin", proto::Role::Member, 0, 0});
  t.app->people.people.value->push_back({"finn@example.com", "", proto::Role::Member, 0, 0});
  ++t.app->people.changes;
  t.ui.key(ImGuiKey_Escape, true);
  t.ui.frame(page);
  t.ui.key(ImGuiKey_Escape, false);
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  EXPECT_FALSE(t.ui.shows("Uses Quorvel on"));
  for (int round = 0; round < 2; ++round) {
    const auto summary = labelled(round == 0 ? "Carol, 1 device, 1 online, show" : "Carol, 1 device, 1 online, hide");
    ASSERT_FALSE(summary.empty()) << "round " << round;
    click_item(t, page, summary.front());
    t.ui.frame(page);
    EXPECT_EQ(t.ui.shows("Uses Quorvel on"), round == 0) << "round " << round;
  }
  EXPECT_TRUE(t.app->people.flipped.empty());
  t.app->people.search = "DESK-CLI";
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("Uses Quorvel on")) << "a search opens the cards it keeps";
  EXPECT_FALSE(t.ui.shows("Dave"));
}

// A person's header: the button of their devices says how many are online
// and whether a click shows or hides them; in a narrow window the header
// wraps instead of running past the edge; the menu of the person using
// this device keeps them from demoting or removing themself.
TEST(People, APersonsHeaderWrapsInANarrowWindowAndItsMenuGuardsTheUser) {
  struct Case {
    float width;
    bool one_line;
  };
  for (const auto& c : std::vector<Case>{{1280, true}, {480, false}}) {
    testing::AppOptions options;
    options.ui_width = c.width;
    testing::TestApp t(options);
    const std::optional<std::string> carol = "carol@example.com";
    auto own = client("carol-desk", "carol-desk", carol);
    own.role = proto::Role::Admin;
    auto& link = t.app->state.link;
    link.me = own;
    link.members = {own, client("lap", "lap", carol, false)};
    t.app->people.people.value = std::vector<proto::User>{{*carol, " Carol ", proto::Role::Admin, 2, 0}};
    testing::PageOnly page(*t.app, people_page);
    for (int i = 0; i < 3; ++i) t.ui.frame(page);
    const auto devices = labelled("Carol, 2 devices, 1 online, hide");
    const auto name = labelled("Carol, carol@example.com");
    ASSERT_EQ(devices.size(), 1u) << c.width;
    ASSERT_EQ(name.size(), 1u) << c.width;
    EXPECT_FLOAT_EQ(devices[0].max.y - devices[0].min.y, 30.f);
    EXPECT_LE(devices[0].max.x, c.width) << "within the window";
    EXPECT_EQ(devices[0].min.y < name[0].max.y, c.one_line) << c.width;
    if (c.one_line) {
      EXPECT_FLOAT_EQ(name[0].max.x - name[0].min.x, 420.f) << "the widest name column";
      EXPECT_FLOAT_EQ((devices[0].min.y + devices[0].max.y) / 2, (name[0].min.y + name[0].max.y) / 2);
    }
    EXPECT_TRUE(t.ui.shows("Carol is the only one here. People you invite get the shells, files and screens your "
                           "access rules give them."));

    click_item(t, page, devices[0]);
    EXPECT_TRUE(t.ui.shows("Carol, 2 devices, 1 online, show")) << "a click hides them";
    EXPECT_FALSE(t.ui.shows("Uses Quorvel on"));
    if (!c.one_line) continue;

    // The menu: four entries; the user's own role and removal are closed.
    const auto more = labelled("Invite, role and removal");
    ASSERT_EQ(more.size(), 1u);
    click_item(t, page, more[0]);
    t.ui.frame(page);
    for (const auto* entry : {"Invite another device", "Copy email address"}) EXPECT_TRUE(clickable(entry)) << entry;
    for (const auto* entry : {"Make member", "Remove person"}) {
      EXPECT_TRUE(t.ui.shows(entry)) << entry;
      EXPECT_FALSE(clickable(entry)) << entry;
    }
    EXPECT_FALSE(t.ui.shows("Copy name"));
  }
}

// A right-click on a person's name opens its own menu: the e-mail address
// to copy, and the name too when the person has one.
TEST(People, TheMenuOfAPersonsNameCopiesTheAddressAndTheName) {
  testing::TestApp t;
  t.app->people.people.value = std::vector<proto::User>{{"carol@example.com", "  Carol ", proto::Role::Member, 0, 0},
                                                        {"finn@example.com", "", proto::Role::Member, 0, 0}};
  testing::PageOnly page(*t.app, people_page);
  for (int i = 0; i < 4; ++i) t.ui.frame(page);
  struct Case {
    std::string name_column;
    bool has_name;
    std::string copied;
  };
  const Case cases[] = {{"Carol, carol@example.com", true, "Carol"}, {"finn@example.com", false, "finn@example.com"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_column);
    std::optional<DrawnItem> column;
    for (const auto& item : labelled(c.name_column))
      if (item.clickable) column = item;
    ASSERT_TRUE(column);
    t.ui.move_mouse((column->min.x + column->max.x) / 2, (column->min.y + column->max.y) / 2);
    t.ui.frame(page);
    ImGui::GetIO().MouseDown[1] = true;
    t.ui.frame(page);
    ImGui::GetIO().MouseDown[1] = false;
    t.ui.frame(page);
    t.ui.frame(page);
    EXPECT_TRUE(clickable("Copy email address"));
    EXPECT_EQ(clickable("Copy name"), c.has_name);
    EXPECT_FALSE(t.ui.shows("Remove person")) << "the role and the removal are the actions menu's";
    const auto entry = labelled(c.has_name ? "Copy name" : "Copy email address");
    ASSERT_EQ(entry.size(), 1u);
    click_item(t, page, entry[0]);
    EXPECT_EQ(t.ui.clipboard, c.copied);
    EXPECT_FALSE(t.ui.shows("Copy email address")) << "a choice closes the menu";
    // A click on the name copies the address, under the green pill.
    t.ui.clipboard.clear();
    click_item(t, page, *column);
    EXPECT_EQ(t.ui.clipboard, c.name_column.substr(c.name_column.rfind(' ') + 1));
    // The pill of this column (the one before may still show its own).
    std::optional<DrawnItem> pill;
    for (const auto& item : labelled("Copied"))
      if (item.min.y >= column->min.y && item.max.y <= column->max.y) pill = item;
    ASSERT_TRUE(pill);
    EXPECT_FLOAT_EQ((pill->min.y + pill->max.y) / 2, (column->min.y + column->max.y) / 2);
    EXPECT_LE(pill->max.x, column->max.x);
  }
}

// The settings' This device table: before joining, "Not in a network" and
// the device ID; in a network, the name and the person it belongs to, each
// copied with a toast that a second copy replaces.
TEST(People, ThisDeviceTableCopiesWhatAnAdminAsksFor) {
  testing::TestApp t;
  testing::PageOnly page(*t.app, settings_page);
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  EXPECT_TRUE(t.ui.shows("Not in a network"));
  EXPECT_FALSE(t.ui.shows("Belongs to"));
  EXPECT_TRUE(labelled("Role").empty()) << "no role before the network says it";
  const auto copy_id = labelled("Copy device ID");
  ASSERT_EQ(copy_id.size(), 1u);
  for (int i = 0; i < 2; ++i) click_item(t, page, copy_id[0]);
  EXPECT_EQ(t.ui.clipboard, crypto::format_endpoint_id(t.app->state.endpoint->id()));
  EXPECT_EQ(std::count_if(t.app->state.toasts.begin(), t.app->state.toasts.end(),
                          [](const Toast& x) { return x.text == "Device ID copied"; }),
            1);

  auto& link = t.app->state.link;
  link.network_id = std::array<std::uint8_t, 32>{1};
  link.my_name = "desk";
  link.me = client("desk", "desk", "carol@example.com");
  link.me->role = proto::Role::Admin;
  for (int i = 0; i < 3; ++i) t.ui.frame(page);
  EXPECT_FALSE(t.ui.shows("Not in a network"));
  ASSERT_EQ(labelled("Admin").size(), 1u) << "the role";
  // The role's row stands on one line, its value in the column of the
  // values above it.
  const auto role = labelled("Role"), admin = labelled("Admin"), name = labelled("desk");
  ASSERT_EQ(role.size(), 1u);
  ASSERT_FALSE(name.empty());
  EXPECT_LE(admin[0].max.y - admin[0].min.y, points(28)) << "the value is wrapped";
  EXPECT_LE(role[0].max.y - role[0].min.y, points(28)) << "the label is wrapped";
  EXPECT_FLOAT_EQ(admin[0].min.x, name.back().min.x);
  EXPECT_FLOAT_EQ(role[0].min.y, admin[0].min.y);
  EXPECT_EQ(labelled("Copy name").size(), 1u) << "the name";
  const auto copy_owner = labelled("Copy belongs to");
  ASSERT_EQ(copy_owner.size(), 1u);
  click_item(t, page, copy_owner[0]);
  EXPECT_EQ(t.ui.clipboard, "carol@example.com");
  EXPECT_TRUE(std::any_of(t.app->state.toasts.begin(), t.app->state.toasts.end(),
                          [](const Toast& x) { return x.text == "Belongs to copied"; }));
  // A device that joined with a key made for no one belongs to nobody.
  link.me->user.reset();
  t.ui.frame(page);
  EXPECT_FALSE(t.ui.shows("Belongs to"));
}

// Whether the invite dialog's "Copied" mark stands beside its "Copy invite
// with instructions" button in the last frame.
bool instructions_marked_copied() {
  std::optional<DrawnItem> row;
  for (const auto& item : drawn_items())
    if (item.clickable && item.label == "Copy invite with instructions") row = item;
  if (!row) return false;
  for (const auto& item : drawn_items())
    if (!item.clickable && item.label == "Copied" && item.min.x > row->max.x && item.min.y < row->max.y &&
        item.max.y > row->min.y)
      return true;
  return false;
}

// A dialog takes its height, and with it its place, over a few frames:
// clicks go where it has settled.
void settle(testing::TestApp& t) {
  for (int i = 0; i < 4; ++i) t.frame();
}

// Carol's computer is her app and its network service: from the computer's
// card she removes the network service alone, and the app stays.
TEST(People, OneDeviceOfAComputerIsRemovedAlone) {
  // The app reports this name for itself, as the world's desk has it.
  ::setenv("QUORVEL_DEVICE_NAME", "desk", 1);
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin});
  auto service = s.runtime.block_on(s.world.join_app("carol@example.com", "desk-network"));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->people;
  t.app->state.events.push_back(app_event::OpenPage{Page::people});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("App and private network"); }))
      << "the two devices are not one computer";
  ASSERT_TRUE(t.ui.click_on(*t.app, "desk"));
  t.frame();
  t.frame();
  const auto parts = labelled("Remove only this part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_FALSE(parts[0].clickable) << "the app is the device in use";
  EXPECT_TRUE(parts[1].clickable);
  EXPECT_FALSE(clickable("Remove all of it")) << "the computer holds the device in use";
  t.ui.click(*t.app, (parts[1].min.x + parts[1].max.x) / 2, (parts[1].min.y + parts[1].max.y) / 2);
  settle(t);
  ASSERT_TRUE(page.confirm);
  EXPECT_TRUE(t.ui.shows("Remove desk-network?"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove device"));
  ASSERT_TRUE(t.frames_until([&] { return !page.confirm; })) << page.confirm_error.value_or("");
  ASSERT_TRUE(t.frames_until([&] { return !t.ui.shows("App and private network") && t.ui.shows("desk"); }));
  const auto stored = s.world.stored_devices();
  EXPECT_FALSE(std::any_of(stored.begin(), stored.end(), [](const proto::Device& d) { return d.name == "desk-network"; }));
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const proto::Device& d) { return d.name == "desk"; }));
  EXPECT_EQ(s.stop(), 0);
}

// With signed rules a device is removed by a new version of them, which the
// control plane learns of: it forgets the device as it forgets one that it
// removes itself. Dave's laptop so leaves the People page, "Who can do
// what" and the Map at once instead of coming back as a device that waits,
// and its own watch hears that it is gone.
TEST(People, ADeviceRemovedUnderSignedRulesLeavesEveryViewAtOnce) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin});
  s.world.add_person("dave@example.com", proto::Role::Member, "Dave");
  auto laptop = s.runtime.block_on(s.world.join_app("dave@example.com", "dave-laptop"));
  s.runtime.block_on(s.world.sign(s.desk));
  auto watch = s.runtime.block_on(
      quorvel::testing::ControlWatch::open(s.executor(), laptop, quorvel::testing::info_of("dave-laptop")));
  ASSERT_TRUE(watch.has_value()) << watch.error().text();
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& state = t.app->state;
  const auto on_page = [&](app_event::OpenPage page, std::string_view text) {
    state.events.push_back(page);
    return t.frames_until([&] { return t.ui.shows(std::string(text)); }, std::chrono::seconds(20));
  };
  const auto on_map = [&](std::string_view text) {
    state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
    return t.frames_until([&] { return t.ui.shows(std::string(text)); }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(on_page({Page::access}, "Who can do what"));
  EXPECT_FALSE(t.ui.shows("No device yet")) << "Dave has his laptop";
  ASSERT_TRUE(on_map("node dave-laptop"));
  ASSERT_TRUE(on_page({Page::people}, "2 people with 2 devices"));

  ASSERT_TRUE(t.ui.click_on(*t.app, "dave-laptop"));
  settle(t);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove device"));
  settle(t);
  EXPECT_TRUE(t.ui.shows("Remove dave-laptop?"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove device"));
  ASSERT_TRUE(t.frames_until([&] { return !t.app->people.confirm; })) << t.app->people.confirm_error.value_or("");
  const auto listed = [&] {
    return std::any_of(state.link.members.begin(), state.link.members.end(),
                       [&](const proto::Device& d) { return d.id == laptop.id(); });
  };
  ASSERT_TRUE(t.frames_until([&] { return !listed(); })) << "the laptop is still listed, as waiting";
  const auto stored = s.world.stored_devices();
  EXPECT_FALSE(std::any_of(stored.begin(), stored.end(), [](const proto::Device& d) {
    return d.name == "dave-laptop";
  })) << "the control plane keeps the removed laptop";
  auto gone = s.runtime.block_on(with_timeout(real_clock(), std::chrono::seconds(20), [&]() -> Task<bool> {
    for (;;) {
      auto event = co_await watch->next();
      if (!event) co_return false;
      if (std::holds_alternative<proto::watch_event::Gone>(*event)) co_return true;
    }
  }()));
  EXPECT_TRUE(gone && *gone) << "the laptop's watch is not told that it is gone";

  EXPECT_TRUE(on_page({Page::people}, "2 people with 1 device"));
  EXPECT_FALSE(t.ui.shows("dave-laptop"));
  EXPECT_TRUE(
      testing::picture_in_window("people-after-a-signed-removal", [&] { people_page(*t.app, *frame_context()); }));
  EXPECT_TRUE(on_page({Page::access}, "No device yet"));
  EXPECT_FALSE(t.ui.shows("dave-laptop"));
  EXPECT_TRUE(
      testing::picture_in_window("access-after-a-signed-removal", [&] { access_page(*t.app, *frame_context()); }));
  EXPECT_TRUE(on_map("node desk"));
  EXPECT_FALSE(t.ui.shows("node dave-laptop"));
  EXPECT_TRUE(testing::picture_in_window("map-after-a-signed-removal", [&] { map_tab(*t.app, *frame_context()); }));
  watch->end();
  EXPECT_EQ(s.stop(), 0);
}

// Every file under the folder, read whole.
bool some_file_holds(const std::filesystem::path& folder, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find(text) != std::string::npos) return true;
  }
  return false;
}


// With signed rules each change is a version the admin's app signs and
// proposes; without them the control plane makes it.
void invite_and_change_roles(bool signed_rules) {
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin});
  if (signed_rules) s.runtime.block_on(s.world.sign(s.desk));
  const auto versions_before = s.world.newest_stored();
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->people;
  t.app->state.events.push_back(app_event::OpenPage{Page::people});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("carol@example.com"); })) << page.people.error.value_or("");
  EXPECT_TRUE(t.ui.shows("1 person with 1 device"));
  EXPECT_TRUE(t.ui.shows("Uses Quorvel on"));
  EXPECT_TRUE(t.ui.shows("You"));

  // Her own menu: she can neither demote nor remove herself. It opens
  // under its button, which stands at the window's right, and stays in
  // the window.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Invite, role and removal"));
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.shows("Make member"));
  for (const auto* entry : {"Make member", "Invite another device", "Remove person"})
    for (const auto& item : labelled(entry)) EXPECT_LE(item.max.x, 1280.f) << entry << " runs off the window";
  EXPECT_FALSE(clickable("Make member"));
  EXPECT_FALSE(clickable("Remove person"));
  EXPECT_TRUE(clickable("Invite another device"));
  // Her own computer is marked as the device in use.
  EXPECT_TRUE(t.ui.shows("Linux \u00B7 App"));
  // A click beside the menu closes it.
  t.ui.click(*t.app, 1200, 780);
  t.frame();
  EXPECT_FALSE(t.ui.shows("Make member"));

  // A new person, invited from the page.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Invite a person"));
  t.frame();
  t.frame();
  ASSERT_TRUE(page.invite);
  EXPECT_TRUE(t.ui.shows("Invite a person"));
  EXPECT_FALSE(clickable("Create invite")) << "an empty address";
  // The address field has the keyboard: the address is typed there.
  t.ui.type_text("Carol@example.com");
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("This person is already here."));
  for (std::size_t i = 0; i < std::string("Carol@example.com").size(); ++i) {
    t.ui.key(ImGuiKey_Backspace, true);
    t.frame();
    t.ui.key(ImGuiKey_Backspace, false);
    t.frame();
  }
  t.ui.type_text("Dave@Example.com ");
  page.invite->name = "Dave";
  // The dialog takes its new height, and its place, over two frames.
  t.frame();
  t.frame();
  t.frame();
  ASSERT_TRUE(clickable("Create invite"));
  {
    // "Cancel" is the dialog's quiet button: as tall as the main one, on its line.
    const auto create = testing::clickable_item("Create invite"), cancel = testing::clickable_item("Cancel");
    ASSERT_TRUE(create && cancel);
    EXPECT_FLOAT_EQ(cancel->min.y, create->min.y);
    EXPECT_FLOAT_EQ(cancel->max.y, create->max.y);
    EXPECT_GT(cancel->min.x, create->max.x);
  }
  ASSERT_TRUE(t.ui.click_on(*t.app, "Create invite"));
  ASSERT_TRUE(page.invite->job || page.invite->ticket || page.invite->error) << "no invite job";
  ASSERT_TRUE(t.frames_until([&] { return page.invite->ticket || page.invite->error; }));
  ASSERT_FALSE(page.invite->error) << *page.invite->error;
  const std::string ticket = *page.invite->ticket;
  t.frame();
  EXPECT_TRUE(t.ui.shows("Send this invite"));
  EXPECT_TRUE(t.ui.shows("It works once, within 7 days."));
  // Closing before the invite was copied keeps it and warns.
  t.ui.key(ImGuiKey_Escape, true);
  t.frame();
  t.ui.key(ImGuiKey_Escape, false);
  t.frame();
  ASSERT_TRUE(page.invite) << "the invite was lost unseen";
  settle(t);
  EXPECT_TRUE(t.ui.shows("Copy the invite before you close this."));
  // The copy button beside the ticket copies the ticket and nothing else,
  // and marks only itself as copied; the warning goes.
  EXPECT_FALSE(instructions_marked_copied());
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy the invite"));
  EXPECT_EQ(t.ui.clipboard, ticket);
  t.frame();
  EXPECT_TRUE(clickable("Copied")) << "the ticket's button says it copied";
  EXPECT_FALSE(instructions_marked_copied()) << "the invite with instructions was not copied";
  EXPECT_FALSE(t.ui.shows("Copy the invite before you close this."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy invite with instructions"));
  EXPECT_EQ(t.ui.clipboard, *page.invite->invite_text);
  EXPECT_NE(t.ui.clipboard.find("\n\n" + ticket + "\n\n"), std::string::npos);
  t.frame();
  EXPECT_TRUE(instructions_marked_copied());
  ASSERT_TRUE(t.ui.click_on(*t.app, "Done"));
  t.frame();
  EXPECT_FALSE(page.invite);
  EXPECT_FALSE(some_file_holds(t.state_dir, ticket)) << "the ticket was written to the app's folder";

  // The ticket works once: a new computer joins with it as dave, and a
  // second computer with the same ticket is refused. With signed rules the
  // control plane knows the key only from the invitation the rules hold.
  auto decoded = mesh::decode_join_ticket(ticket);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->trust.has_value(), signed_rules) << "the ticket carries the signed rules' part";
  auto laptop = s.world.device();
  auto joined = s.runtime.block_on(s.world.join_with(laptop, *decoded, "dave-laptop"));
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("dave@example.com") && t.ui.shows("dave-laptop"); }))
      << "dave or his computer never showed";
  EXPECT_TRUE(t.ui.shows("2 people with 2 devices"));
  auto again = s.world.device();
  auto refused = s.runtime.block_on(s.world.join_with(again, *decoded, "intruder"));
  ASSERT_FALSE(refused) << "a second computer joined with the same invite";
  EXPECT_NE(refused.error().text().find("join key is invalid, already used or expired"), std::string::npos)
      << refused.error().text();

  const auto role_of = [&](const std::string& email) {
    for (const auto& u : page.people.value.value_or(std::vector<proto::User>{}))
      if (u.email == email) return std::optional<proto::Role>(u.role);
    return std::optional<proto::Role>();
  };
  // Dave sorts after Carol: his menu is the last one drawn.
  for (const auto& [entry, role, toast] :
       std::vector<std::tuple<std::string, proto::Role, std::string>>{{"Make admin", proto::Role::Admin, "Dave is now an admin"},
                                                                       {"Make member", proto::Role::Member, "Dave is now a member"}}) {
    ASSERT_TRUE(t.ui.click_on(*t.app, "Invite, role and removal"));
    t.frame();
    t.frame();
    ASSERT_TRUE(clickable(entry)) << entry;
    ASSERT_TRUE(t.ui.click_on(*t.app, entry));
    settle(t);
    ASSERT_TRUE(page.confirm) << entry;
    ASSERT_TRUE(t.ui.click_on(*t.app, entry));
    ASSERT_TRUE(t.frames_until([&] { return !page.confirm && role_of("dave@example.com") == role; }))
        << entry << ": " << page.confirm_error.value_or("");
    EXPECT_TRUE(std::any_of(t.app->state.toasts.begin(), t.app->state.toasts.end(),
                            [&](const Toast& x) { return x.text == toast; }))
        << toast;
  }

  // Removing him takes his computer with him.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Invite, role and removal"));
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove person"));
  settle(t);
  EXPECT_TRUE(t.ui.shows("Remove Dave?"));
  EXPECT_TRUE(t.ui.shows("This device loses access at once, and open terminals end:"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Remove person"));
  ASSERT_TRUE(t.frames_until([&] { return !page.confirm && !role_of("dave@example.com"); }))
      << page.confirm_error.value_or("");
  if (signed_rules) {
    // The control plane still knows the laptop; the rules no longer let it in.
    ASSERT_TRUE(t.frames_until([&] {
      return std::none_of(t.app->state.link.members.begin(), t.app->state.link.members.end(), [](const auto& d) {
        return d.name == "dave-laptop" && d.status == proto::DeviceStatus::Active;
      });
    })) << "dave's laptop is still in the network";
  } else {
    ASSERT_TRUE(t.frames_until([&] { return !t.ui.shows("dave-laptop"); }));
  }
  EXPECT_TRUE(t.ui.shows("1 person with 1 device"));
  if (signed_rules) {
    EXPECT_GE(s.world.newest_stored(), versions_before + 4) << "the invite, two role changes and the removal";
  }
  EXPECT_EQ(s.stop(), 0);
}

TEST(People, AnAdminInvitesAPersonWhoJoinsAndChangesTheirRole) { invite_and_change_roles(false); }
TEST(People, WithSignedRulesTheInviteAndTheRoleChangesAreSignedVersions) { invite_and_change_roles(true); }

}  // namespace
}  // namespace quorvel::desktop
