// The addresses the Machines page shows and searches: which of a machine's
// direct addresses count as public (its details call them so, the search
// finds the machine by them), its private IPv4 address as this computer
// reaches it when this computer had to move the network's range, the local
// network it is offered to add, and the texts about when it was seen.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/clean_text.hpp"
#include "base/version.hpp"
#include "crypto/encoding.hpp"
#include "desktop/machines/addresses.hpp"
#include "desktop/machines/machine_texts.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/map_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/window_picture.hpp"
#include "mesh/control/service_pipe.hpp"

namespace quorvel::desktop {
namespace {

proto::IpAddr ip(const char* text) { return *proto::IpAddr::parse(text); }

proto::Device machine_at(std::vector<std::string> direct) {
  proto::Device d;
  d.id.fill(7);
  d.name = "nas";
  d.addrs.direct = std::move(direct);
  return d;
}

bool found_by(const proto::Device& d, const std::string& search) {
  return proto::machine_matches_search(search, machine_search_row(d), nullptr);
}

TEST(MachineAddresses, PublicAddressesAreShownAndSearchedOthersAreNot) {
  struct Case {
    const char* direct;  // as the machine reports it
    const char* search;
    bool is_public;
  };
  const Case cases[] = {
      {"1.2.3.4:41641", "1.2.3.4", true},
      {"100.128.0.1:1", "100.128.0.1", true},
      {"192.0.3.1:1", "192.0.3.1", true},
      {"172.15.0.1:1", "172.15.0.1", true},
      {"172.32.0.1:1", "172.32.0.1", true},
      {"198.20.0.1:1", "198.20.0.1", true},
      {"10.0.0.5:41641", "10.0.0.5", false},
      {"192.168.1.1:41641", "192.168.1.1", false},
      {"172.16.0.1:1", "172.16.0.1", false},
      {"172.31.255.255:1", "172.31.255.255", false},
      {"100.64.3.7:41641", "100.64.3.7", false},
      {"100.100.1.1:41641", "100.100.1.1", false},
      {"169.254.9.9:1", "169.254.9.9", false},
      {"198.19.255.255:1", "198.19.255.255", false},
      {"203.0.113.9:1", "203.0.113.9", false},
      {"239.1.1.1:1", "239.1.1.1", false},
      {"[fe80::1]:41641", "fe80::1", false},
      {"[2001:db8::5]:41641", "2001:db8::5", false},
      {"[2001:db9::5]:41641", "2001:db9::5", true},
      {"[2a00::1]:41641", "2a00::1", true},
      {"[3fff::1]:1", "3fff::1", true},
      {"[4000::1]:1", "4000::1", false},
      {"[fd00::7]:1", "fd00::7", false},
      // Mapped forms are judged, shown and found as the IPv4 address.
      {"[::ffff:9.9.9.9]:5", "9.9.9.9", true},
      {"[::ffff:203.0.113.9]:5", "203.0.113.9", false},
      {"[::ffff:10.1.2.3]:5", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    const auto d = machine_at({c.direct});
    const auto shown = public_addresses(d.addrs.direct);
    EXPECT_EQ(shown.size(), c.is_public ? 1u : 0u) << c.direct;
    if (c.is_public && !shown.empty()) {
      EXPECT_EQ(shown[0].to_string(), c.search) << c.direct;
      EXPECT_TRUE(is_public_ip(ip(c.search))) << c.search;
    }
    EXPECT_EQ(found_by(d, c.search), c.is_public) << c.direct;
  }
  // The name still finds a machine whatever its addresses.
  EXPECT_TRUE(found_by(machine_at({"10.0.0.5:1"}), "nas"));
}

TEST(MachineAddresses, PublicAddressesComeOnceAndInOrder) {
  EXPECT_EQ(public_addresses(std::vector<std::string>{"8.8.8.8:1", "8.8.8.8:2"}), std::vector{ip("8.8.8.8")});
  const std::vector<std::string> mixed = {"[2a00::9]:1", "9.9.9.9:1", "not an address", "1.1.1.1:7",
                                          "[::ffff:1.1.1.1]:9", "1.2.3.4"};
  // Without a port a text is no socket address.
  EXPECT_EQ(public_addresses(mixed), (std::vector{ip("1.1.1.1"), ip("9.9.9.9"), ip("2a00::9")}));
}

// The network 198.18.16.0/20; this computer's private network uses
// 198.18.32.0/20 for it when its own range is taken here.
struct MovedRange {
  MovedRange() {
    map.ranges.v4 = proto::Ipv4Addr{{198, 18, 16, 0}};
    map.me.id.fill(1);
    map.me.v4 = proto::Ipv4Addr{{198, 18, 16, 2}};
    proto::Peer nas;
    nas.id.fill(7);
    nas.v4 = proto::Ipv4Addr{{198, 18, 19, 7}};
    map.peers.push_back(nas);
    proto::Peer outside;
    outside.id.fill(8);
    outside.v4 = proto::Ipv4Addr{{10, 9, 9, 9}};
    map.peers.push_back(outside);
    service.on = true;
    service.member = mesh::ServiceMember{network, "desk"};
    service.map_ipv4 = proto::Ipv4Addr{{198, 18, 16, 2}};
    service.here = proto::Ipv4Addr{{198, 18, 32, 0}};
  }
  std::optional<MachineIpv4> of(std::uint8_t id, const mesh::ServiceStatus* s) const {
    proto::EndpointId e;
    e.fill(id);
    return machine_ipv4(&map, network, s, e);
  }
  std::array<std::uint8_t, 32> network_id = {0x00, 0xff};
  std::string network = crypto::to_hex(network_id);
  proto::Map map;
  mesh::ServiceStatus service;
};

TEST(MachineAddresses, ThePrivateAddressMovesIntoThisComputersRange) {
  MovedRange r;
  const MachineIpv4 moved{proto::Ipv4Addr{{198, 18, 35, 7}}, true};
  const MachineIpv4 as_recorded{proto::Ipv4Addr{{198, 18, 19, 7}}, false};
  EXPECT_EQ(r.of(7, &r.service), moved);
  // This computer itself moves with its range.
  EXPECT_EQ(r.of(1, &r.service), (MachineIpv4{proto::Ipv4Addr{{198, 18, 32, 2}}, true}));
  // Outside the network's /20: kept, still marked.
  EXPECT_EQ(r.of(8, &r.service), (MachineIpv4{proto::Ipv4Addr{{10, 9, 9, 9}}, true}));
  EXPECT_EQ(r.of(7, nullptr), as_recorded) << "no network service here";
  auto off = r.service;
  off.on = false;
  EXPECT_EQ(r.of(7, &off), as_recorded);
  auto other_network = r.service;
  other_network.member->network = "0a0b";
  EXPECT_EQ(r.of(7, &other_network), as_recorded);
  auto other_range = r.service;
  other_range.map_ipv4 = proto::Ipv4Addr{{198, 18, 48, 2}};
  EXPECT_EQ(r.of(7, &other_range), as_recorded) << "the service runs for another range of the network";
  auto same_base = r.service;
  same_base.here = r.map.ranges.v4;
  EXPECT_EQ(r.of(7, &same_base), as_recorded);
  EXPECT_EQ(r.of(9, &r.service), std::nullopt) << "not in the map";
  EXPECT_EQ(machine_ipv4(nullptr, r.network, &r.service, proto::EndpointId{}), std::nullopt);

  // The search finds the machine by the address this computer uses.
  const auto d = machine_at({});
  EXPECT_TRUE(proto::machine_matches_search("198.18.35.7", machine_search_row(d), &r.map, moved.address.ip()));

  // The map's card reads the same address as the Machines page.
  LinkSnapshot link;
  link.map = r.map;
  link.network_id = r.network_id;
  proto::Device nas;
  nas.id.fill(7);
  EXPECT_EQ(machine_subtitle(link, &r.service, nas), "198.18.35.7");
  EXPECT_EQ(machine_subtitle(link, nullptr, nas), "198.18.19.7");
}

// This computer's own address on the This computer tab moves with the
// range as the machines' do, and the card says that it is valid only here;
// the address copied is the one shown.
TEST(MachineAddresses, ThisComputersOwnAddressMovesWithTheRangeAndTheCardSaysSo) {
  MovedRange r;
  testing::TestApp t;
  auto& link = t.app->state.link;
  link.state.status = LinkStatus::connected;
  link.network_id = r.network_id;
  link.network_name = "office";
  link.map = r.map;
  const std::string only_here =
      "Another program uses your network\u2019s IPv4 range on this computer, so the IPv4 addresses that Quorvel "
      "shows here are only valid here. Names and IPv6 addresses are the same everywhere.";
  struct Case {
    const char* what;
    std::optional<proto::Ipv4Addr> here;
    std::string shown;
    bool note;
    bool app_has_map = true;
  };
  // The service's status alone says where the range is: the app may have
  // no map of the network yet.
  const Case cases[] = {
      {"moved", proto::Ipv4Addr{{198, 18, 32, 0}}, "198.18.32.2", true},
      {"moved, the app without a map yet", proto::Ipv4Addr{{198, 18, 32, 0}}, "198.18.32.2", true, false},
      {"kept: the local range is the network's", r.map.ranges.v4, "198.18.16.2", false},
      {"not moved", std::nullopt, "198.18.16.2", false},
  };
  testing::PageOnly page(*t.app, [](DesktopApp& app, UiContext& ui) { this_computer_tab(app, ui); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    link.map = c.app_has_map ? std::optional(r.map) : std::nullopt;
    mesh::ServiceStatus status = r.service;
    status.version = std::string(version_text);
    status.ready = true;
    status.addresses = mesh::ServiceAddresses{proto::Ipv4Addr{{198, 18, 16, 2}}, {}};
    status.here = c.here;
    t.app->private_network.service = status;
    for (int i = 0; i < 2; ++i) t.ui.frame(page);
    EXPECT_TRUE(t.ui.shows("On."));
    EXPECT_TRUE(t.ui.shows(c.shown));
    EXPECT_EQ(t.ui.shows(only_here), c.note);
    if (!c.note || !c.app_has_map) continue;
    // The address copied is the one shown, and a toast says so.
    const auto copy = std::find_if(drawn_items().begin(), drawn_items().end(), [](const DrawnItem& i) {
      return i.clickable && i.label == "Copy the address";
    });
    ASSERT_NE(copy, drawn_items().end());
    const DrawnItem button = *copy;
    t.app->state.toasts.clear();
    t.ui.click(page, (button.min.x + button.max.x) / 2, (button.min.y + button.max.y) / 2);
    EXPECT_EQ(t.ui.clipboard, c.shown);
    ASSERT_EQ(t.app->state.toasts.size(), 1u);
    EXPECT_EQ(t.app->state.toasts[0].text, c.shown + " is copied");
    EXPECT_TRUE(testing::picture_in_window("this-computer-moved-range",
                                           [&] { this_computer_tab(*t.app, *frame_context()); }));
  }
}

TEST(MachineAddresses, TheNetworkSuggestedBehindAMachine) {
  struct Case {
    std::vector<std::string> direct;
    const char* suggested;  // "" for none
  };
  const Case cases[] = {
      {{"192.168.1.37:41641"}, "192.168.1.0/24"},
      {{"1.2.3.4:1", "10.4.5.6:1"}, "10.4.5.0/24"},
      {{"172.17.0.1:1"}, "172.17.0.0/24"},
      {{"172.17.0.1:1", "192.168.1.20:1"}, "192.168.1.0/24"},
      {{"192.168.1.20:1", "172.17.0.1:1", "10.0.0.1:1"}, "192.168.1.0/24"},
      {{"[::ffff:10.7.7.7]:1"}, "10.7.7.0/24"},
      {{"169.254.1.1:1", "[fd00::1]:1", "8.8.8.8:1", "junk"}, ""},
      {{"127.0.0.1:1"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const auto got = suggested_network_behind(c.direct);
    EXPECT_EQ(got ? got->to_string() : "", c.suggested) << (c.direct.empty() ? "" : c.direct.back());
  }
  EXPECT_EQ(local_network_suggestion(ip("192.168.1.37"))->to_string(), "192.168.1.0/24");
  EXPECT_FALSE(local_network_suggestion(ip("169.254.3.3")));
  EXPECT_FALSE(local_network_suggestion(ip("fe80::1")));
}

TEST(MachineAddresses, TextsAboutAMachine) {
  proto::Device d;
  EXPECT_EQ(online_or_last_seen(d, 1000), "Never connected");
  EXPECT_EQ(last_seen_date(d), std::nullopt);
  d.last_seen_ms = 1'700'000'000'000;
  EXPECT_EQ(online_or_last_seen(d, *d.last_seen_ms + 300'000), "Last seen 5 min ago");
  const auto date = last_seen_date(d);
  ASSERT_TRUE(date);
  EXPECT_EQ(date->size(), 16u) << *date;
  EXPECT_EQ((*date)[4], '-');
  EXPECT_EQ((*date)[13], ':');
  d.online = true;
  EXPECT_EQ(online_or_last_seen(d, 0), "Online");
  EXPECT_EQ(last_seen_date(d), std::nullopt) << "an online machine shows no date";
  d.online = false;
  d.last_seen_ms = UINT64_MAX;
  EXPECT_EQ(last_seen_date(d), std::nullopt) << "a moment past the calendar";

  EXPECT_EQ(shell_word("web-1.lan"), "web-1.lan");
  EXPECT_EQ(shell_word("Bob's pc"), "'Bob'\\''s pc'");
  EXPECT_EQ(shell_word(""), "''");
  EXPECT_EQ(os_label("macos"), "macOS");
  EXPECT_EQ(os_label("plan9"), "plan9");

  // Error texts passed on are cut printable: control characters dropped,
  // never half a character.
  EXPECT_EQ(clean_text("a\tb\nc\x7f", 300), "abc");
  EXPECT_EQ(clean_text("ab\xC3\xA9", 3), "ab");
}

}  // namespace
}  // namespace quorvel::desktop
