// The door's choice of relays, the subnets that cannot be offered, the
// report-now asks of the connection map, and the HTTPS post box.

#include <gtest/gtest.h>

#include "control/services/connection_map.hpp"
#include "control/services/door.hpp"
#include "control/services/door_relays.hpp"
#include "control/store/server_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "control/services/subnet_checks.hpp"
#include "control/services/tests/frames.hpp"
#include "control/services/upkeep.hpp"
#include "control/store/connection_map.hpp"

namespace quorvel::services {
namespace {

using namespace quorvel::services::testing;

// Each relay once, by host and port; left out is the one the server's
// endpoint is at, or all of the server's own before it was at any.
TEST(DoorRelays, OneDoorPerHostAndPortOtherThanTheOneTheServerIsAt) {
  // The first spelling seen of a relay is kept. Relay.Example/ and relay.example:443/ are one
  // relay, since case does not count and https means port 443, so the text with #key1 stays and
  // #key2 never shows. The two other.example entries differ in port and get a door each, and the
  // text that is no URL is passed over.
  const std::vector<std::vector<std::string>> networks{
      {"https://Relay.Example/#key1", "https://own.example", "https://other.example:8443"},
      {"https://relay.example:443/#key2", "https://other.example:9443", "not a url", "https://keyed.example"},
  };
  // Each of these plays its own part: own.example is also named by a network, keyed.example is
  // named there without its key, and spare.example is named by no network at all.
  const std::vector<std::string> own{"https://own.example:443", "https://keyed.example/#K", "https://spare.example"};
  struct Case {
    std::optional<std::string> home;
    std::vector<std::string> doors;
  };
  // Results are compared in order: relays the networks name come first, as first met, and the
  // server's own that no network names follow. With the home at own.example, spare.example
  // therefore comes last, while keyed.example keeps the place its network gave it but takes the
  // text with #K.
  const std::vector<Case> cases{
      {std::nullopt,
       {"https://Relay.Example/#key1", "https://other.example:8443", "https://other.example:9443"}},
      // The server's own relays that its endpoint is not at are ways in too;
      // a text without the relay's key gives way to one with it.
      {"https://spare.example/",
       {"https://Relay.Example/#key1", "https://own.example", "https://other.example:8443",
        "https://other.example:9443", "https://keyed.example/#K"}},
      {"https://OWN.example",
       {"https://Relay.Example/#key1", "https://other.example:8443", "https://other.example:9443",
        "https://keyed.example/#K", "https://spare.example"}},
  };
  for (const auto& c : cases) {
    // Puts the case's home in the failure output, as the loop runs the same check for every case.
    SCOPED_TRACE(c.home.value_or("no home"));
    EXPECT_EQ(pick_door_relays(networks, own, c.home), c.doors);
  }
  // With no networks and no home, the own relays are all left out, so nothing remains to open a
  // door at.
  EXPECT_TRUE(pick_door_relays({}, own, std::nullopt).empty());
  // The port comes from the scheme when the text has none, here 80 for http. Spaces around the
  // text and a key straight after the host, without a slash, are accepted; a text without a scheme
  // is not.
  EXPECT_EQ(relay_url_key("  http://h.example#k ")->port, 80);
  EXPECT_FALSE(relay_url_key("h.example:443"));
}

TEST(Door, OpensOneDoorPerNeededRelayAndShutsThemWhenTheServerStops) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    // A second network without relays of its own, used further down only as the subject of a
    // change.
    const std::string home = w.create_network("home", store::InitialPolicy::DenyAll);
    {
      // The lock ends with this block, before the first co_await, so it is not held while the door
      // keeper runs as another coroutine.
      auto s = w.server().lock_store();
      EXPECT_TRUE(store::store_set_relays(s, {"https://own.example"}));
      EXPECT_TRUE(store::store_set_network_relays(s, w.network, {"https://door.example/#key", "https://own.example"},
                                                  false));
    }
    std::vector<std::string> opened;
    // Shares ownership of each router, so that its state can still be read after run_door has
    // ended and let go of its own pointers.
    std::vector<std::shared_ptr<p2p::Router>> routers;
    // The relay's text is only noted: each endpoint is bound on loopback with a new key, so no
    // relay has to exist.
    OpenDoor open = [&](const std::string& relay) -> Result<std::shared_ptr<p2p::Endpoint>> {
      opened.push_back(relay);
      return p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {"p/x"}, p2p::testing::loopback_options());
    };
    ServeDoor serve = [&](std::shared_ptr<p2p::Endpoint> endpoint) {
      auto router = std::make_shared<p2p::Router>(ex, std::move(endpoint));
      router->start();
      routers.push_back(router);
      return router;
    };
    bool ended = false;
    // The lambda stays a named local because its coroutine reads the captures through the closure
    // object. Both the closure and the locals it refers to must outlive the coroutine, which is
    // why the test waits for ended before it leaves.
    auto keeper = [&]() -> Task<void> {
      co_await run_door(open, w.server(), serve);
      ended = true;
    };
    // A detached coroutine hands nothing back to its starter, so the ended flag is the only sign
    // here that it has returned.
    boost::asio::co_spawn(ex, keeper(), boost::asio::detached);
    // The server's endpoint is at the world's relay: own.example, one of the
    // server's own relays but not that one, gets a door too, once the
    // endpoint is in at its relay.
    for (int i = 0; i < 6000 && opened.size() < 2; ++i) co_await p2p::testing::sleep_ms(10);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://door.example/#key", "https://own.example"}));
    server::announce_change(w.server(), home);  // any change: a pass, nothing new
    // Gives the pass time to run. The check after it is that something did not happen, so there is
    // no state to poll for.
    co_await p2p::testing::sleep_ms(50);
    EXPECT_EQ(opened.size(), 2u);
    // Closing the change feed is how this test tells run_door that the server stops.
    w.server().inner().changes.close();
    // At most 6000 waits of 10 ms, about a minute; after that the check below fails rather than
    // the test hanging.
    for (int i = 0; i < 6000 && !ended; ++i) co_await p2p::testing::sleep_ms(10);
    EXPECT_TRUE(ended);
    // The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain, so
    // coroutine bodies use the CO_ form. It has to stop the test where later lines would index or
    // dereference a wrong result.
    CO_ASSERT_EQ(routers.size(), 2u);
    for (const auto& router : routers) EXPECT_TRUE(router->is_shut_down());
    co_await w.stop();
  });
}

TEST(SubnetChecks, ReservedRangesAndTheNetworksOwn) {
  struct Case {
    std::string subnet;
    std::string problem;  // empty: may be offered
  };
  const std::vector<Case> cases{
      {"10.0.0.0/8", ""},
      {"2001:db8:1::/48", ""},
      {"169.254.169.254", "169.254.169.254 cannot be offered: link-local addresses only count on one cable"},
      {"168.63.129.16", "168.63.129.16 cannot be offered: cloud providers hand out credentials there"},
      {"168.63.129.0/24", ""},
      {"224.0.0.0/8", "224.0.0.0/8 cannot be offered: its addresses stand for many computers at once"},
      {"64:ff9b::/96", "64:ff9b::/96 cannot be offered: its addresses stand for IPv4 addresses; offer those"},
      {"2001:db8:5:6::", "2001:db8:5:6:: cannot be offered: its addresses stand for the machine itself"},
      {"2001:db8:5:6::1", ""},
      {"255.255.255.255", "255.255.255.255 cannot be offered: its addresses are not in use"},
  };
  for (const auto& c : cases) {
    auto subnet = proto::Subnet::parse(c.subnet);
    ASSERT_TRUE(subnet) << c.subnet;
    EXPECT_EQ(subnet_offer_problem(*subnet).value_or(""), c.problem) << c.subnet;
  }
  store::NetworkRanges ranges;
  ranges.v4 = {100, 70, 16, 0};
  EXPECT_TRUE(overlaps_own_ranges(*proto::Subnet::parse("100.70.20.0/24"), ranges));
  EXPECT_TRUE(overlaps_own_ranges(*proto::Subnet::parse("100.64.0.0/10"), ranges)) << "contains the range";
  EXPECT_FALSE(overlaps_own_ranges(*proto::Subnet::parse("100.70.32.0/24"), ranges));
}

TEST(ConnectionMap, ReportNowChecksBothEndsAndTheMapDrawsTheKeptHalves) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);
    auto other = co_await join_peer(w, proto::DeviceKind::Agent);
    // The stranger is enrolled too, but in another network, so its refusals below come from the
    // network and not from an unknown id.
    auto stranger = co_await join_peer(w, proto::DeviceKind::Agent, proto::Role::Member,
                                       w.create_network("home", store::InitialPolicy::DenyAll));
    auto caller = *server::caller_device(w.server(), admin.id());
    const proto::OtherEnd control = proto::other_end::Control{};

    // Nobody watches: every asked device is offline; a device as the other
    // end is asked too, after the first.
    auto offline = ask_report_now(w.server(), caller, machine.id(), control);
    CO_ASSERT_TRUE(offline);
    CO_ASSERT_EQ(offline->size(), 1u);
    EXPECT_EQ((*offline)[0].asked, proto::AskResult::Offline);
    auto both = ask_report_now(w.server(), caller, machine.id(), proto::OtherEnd(proto::other_end::Device{other.id()}));
    CO_ASSERT_TRUE(both);
    CO_ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[0].device, machine.id());
    EXPECT_EQ((*both)[1].device, other.id());
    // A device paired with itself, a device of another network on either side, and an end of
    // unknown kind. The first three share one message, so the caller does not learn that the
    // stranger exists elsewhere.
    const struct {
      proto::EndpointId device;
      std::optional<proto::OtherEnd> end;
      std::string refusal;
    } refused[] = {
        {machine.id(), proto::other_end::Device{machine.id()}, "no such device in this network"},
        {machine.id(), proto::other_end::Device{stranger.id()}, "no such device in this network"},
        {stranger.id(), control, "no such device in this network"},
        {machine.id(), proto::other_end::Unknown{}, "an end this control plane does not know"},
    };
    for (const auto& r : refused) {
      auto answer = ask_report_now(w.server(), caller, r.device, r.end);
      // An unexpected success becomes the text "answered", so it fails as a readable mismatch
      // instead of reading an error that is not there.
      EXPECT_EQ(answer ? std::string("answered") : answer.error().message, r.refusal);
    }

    // A half whose stream ended while it was open is drawn as of unknown state.
    {
      auto s = w.server().lock_store();
      proto::Half half;
      half.connection = 9;
      half.other = proto::other_end::Device{other.id()};
      // The 1 here and in the next call is the same stream number, which ties this half to the
      // stream that is then marked as ended.
      EXPECT_TRUE(store::store_save_half(s, w.network, machine.id(), 1, half, w.server().now_ms()));
      EXPECT_TRUE(store::store_mark_stream_unknown(s, machine.id(), 1, w.server().now_ms()));
    }
    auto drawn = read_connection_map(w.server(), w.network);
    CO_ASSERT_TRUE(drawn);
    const proto::ConnectionMap* map = &*drawn;
    CO_ASSERT_EQ(map->connections.size(), 1u);
    // Either end of a connection may be drawn as a or b, so the test takes whichever side holds
    // the half.
    EXPECT_TRUE(map->connections[0].from_a || map->connections[0].from_b);
    const auto& kept = map->connections[0].from_a ? *map->connections[0].from_a : *map->connections[0].from_b;
    EXPECT_TRUE(kept.unknown_since_ms);
    // The admin, the machine and the other device; the stranger of the second network is not
    // drawn.
    EXPECT_EQ(map->devices.size(), 3u);
    EXPECT_TRUE(std::is_sorted(map->devices.begin(), map->devices.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    co_await w.stop();
  });
}

TEST(Upkeep, APassRemovesHalvesOlderThanAWeek) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);
    {
      auto s = w.server().lock_store();
      proto::Half half;
      half.other = proto::other_end::Control{};
      // One millisecond past the time halves are kept, the smallest age that must go; the second
      // half is saved as of now and must stay.
      EXPECT_TRUE(
          store::store_save_half(s, w.network, machine.id(), 1, half, w.server().now_ms() - store::map_keep_ms - 1));
      half.connection = 2;
      EXPECT_TRUE(store::store_save_half(s, w.network, machine.id(), 1, half, w.server().now_ms()));
    }
    // Called directly, with the lock of the block above already released, so no timer has to fire.
    prune_pass(w.server());
    auto s = w.server().lock_store();
    EXPECT_EQ(store::store_list_halves(s, w.network)->size(), 1u);
    co_await w.stop();
  });
}

// Follows one ask through the post box: the machine leaves it, the admin lists it and gives
// certificates for it, and the machine fetches them.
TEST(HttpsService, AsksCertificatesAndRefusals) {
  run([](auto ex) -> Task<void> {
    namespace hreq = proto::https_request;
    namespace hans = proto::https_answer;
    World w(ex, deny_all());
    auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);
    auto other = co_await join_peer(w, proto::DeviceKind::Agent);

    proto::SignedAsk ask;
    ask.ask.machine = machine.id();
    ask.ask.wants = {{{"web.office.quorvel"}, {1, 2, 3}}};
    // The Give requests below name the same machine and this same time of 1000.
    ask.ask.time_ms = 1000;
    const proto::HttpsRequest asking = hreq::Ask{ask};
    auto mc = co_await w.connect(machine, https_protocol);
    EXPECT_TRUE(std::holds_alternative<hans::Done>(co_await ask_as<proto::HttpsAnswer>(*mc, asking)));

    auto oc = co_await w.connect(other, https_protocol);
    // Sends the very same ask over another device's connection. The refusal shows that the machine
    // named inside must be the one that is connected.
    auto foreign = co_await ask_as<proto::HttpsAnswer>(*oc, asking);
    CO_ASSERT_TRUE(std::holds_alternative<hans::Refused>(foreign));
    EXPECT_EQ(std::get<hans::Refused>(foreign).error.message, "a machine asks for itself");

    auto ac = co_await w.connect(admin, https_protocol);
    const proto::HttpsRequest list = hreq::List{};
    auto listed = co_await ask_as<proto::HttpsAnswer>(*ac, list);
    CO_ASSERT_TRUE(std::holds_alternative<hans::List>(listed));
    // One entry only: the refused ask left nothing behind.
    CO_ASSERT_EQ(std::get<hans::List>(listed).entries.size(), 1u);
    EXPECT_TRUE(std::get<hans::List>(listed).entries[0].ask);

    struct Case {
      std::vector<proto::ByteString> certs;
      bool accepted;
    };
    // The limits are 16 certificates of 4096 bytes each, and none may be empty. One more
    // certificate or one more byte is refused, and the last case sits exactly on both limits,
    // 65536 bytes in all, and passes.
    const std::vector<Case> cases{
        {std::vector<proto::ByteString>(17, proto::ByteString(1, 0x30)), false},
        {{proto::ByteString(4097, 0x30)}, false},
        {{proto::ByteString{}}, false},
        {std::vector<proto::ByteString>(16, proto::ByteString(4096, 0x30)), true},
    };
    for (const auto& c : cases) {
      auto conn = co_await w.connect(admin, https_protocol);
      const proto::HttpsRequest give = hreq::Give{machine.id(), 1000, c.certs};
      auto given = co_await ask_as<proto::HttpsAnswer>(*conn, give);
      EXPECT_EQ(std::holds_alternative<hans::Done>(given), c.accepted);
      if (!c.accepted && std::holds_alternative<hans::Refused>(given)) {
        EXPECT_EQ(std::get<hans::Refused>(given).error.message, "these cannot be a machine's certificates");
      }
    }
    auto mine_conn = co_await w.connect(machine, https_protocol);
    const proto::HttpsRequest mine = hreq::Mine{};
    auto got = co_await ask_as<proto::HttpsAnswer>(*mine_conn, mine);
    CO_ASSERT_TRUE(std::holds_alternative<hans::Mine>(got));
    // The count matches the accepted case; the refused ones were not stored.
    EXPECT_EQ(std::get<hans::Mine>(got).certs.size(), 16u);
    co_await w.stop();
  });
}

}  // namespace
}  // namespace quorvel::services
