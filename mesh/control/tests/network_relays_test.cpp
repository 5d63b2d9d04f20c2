// The network's own relays: the set-relay action proves the typed relay on a
// real relay on loopback that lets in only holders of its access key, then
// saves it on a real control server; the relay list's questions; and a
// control plane too old for relays, played by the test.

#include <gtest/gtest.h>

#include <thread>

#include "control/world/world.hpp"
#include "mesh/control/network_relays.hpp"
#include "mesh/control/tests/played_control.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/server.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {
namespace {

using quorvel::testing::info_of;
using quorvel::testing::must;
using quorvel::testing::run;
using quorvel::testing::WorldDevice;
using quorvel::testing::World;

using namespace std::chrono_literals;
using testing::client_of;

constexpr std::string_view relay_key = "K3Y0K3Y1K3Y2K3Y3K3Y4";

// Lets in only devices that present relay_key.
class OneKey final : public p2p::relay::AccessPolicy {
 public:
  p2p::relay::AccessDecision check(const std::optional<std::string_view>& token) const override {
    if (token && *token == relay_key) return {true, ""};
    return {false, "this relay needs its network's access key"};
  }
};

// Made outside the coroutine: g++ 12 may leave the default member
// initializers of a coroutine's local unapplied.
p2p::relay::RelayServerConfig keyed_relay() {
  p2p::relay::RelayServerConfig rc;
  rc.http_bind = p2p::SocketAddr::loopback_v4(0);
  rc.access = std::make_shared<OneKey>();
  return rc;
}

RelayProbeSettings loopback_probe(Clock& clock) {
  RelayProbeSettings probe;
  probe.clock = &clock;
  probe.options = p2p::testing::loopback_options();
  probe.options.relay_retry_min = 20ms;
  return probe;
}

// The calls below name every argument first: g++ 12 destroys temporaries of
// a full expression with co_await twice.
Task<Result<proto::NetworkRelays>> relays_now(const RulesClient& client) {
  const std::optional<proto::control_request::SetRelays> none;
  auto asking = get_or_set_relays(client, none);
  co_return co_await std::move(asking);
}

Task<Result<std::string>> set_relay(const RulesClient& client, const std::string& text, bool fallback, bool anyway) {
  const RelayProbeSettings probe = loopback_probe(real_clock());
  auto setting = set_network_relay(client, text, fallback, anyway, probe);
  co_return co_await std::move(setting);
}

// The action while another thread moves `clock` past the probe's 15 s once
// the probe waits on it.
Task<Result<std::string>> set_on_test_clock(const RulesClient& client, const std::string& text, TestClock& clock) {
  std::thread mover([&clock] {
    if (clock.wait_for_sleepers(1)) clock.advance(relay_probe_limit);
  });
  const RelayProbeSettings probe = loopback_probe(clock);
  auto setting = set_network_relay(client, text, false, false, probe);
  auto result = co_await std::move(setting);
  mover.join();
  co_return result;
}

Task<Result<void>> join_as(World& s, WorldDevice& device, proto::DeviceKind kind, proto::Role role,
                           const proto::DeviceInfo& info) {
  const auto ticket = s.ticket(kind, role);
  auto joining = ticket_join(real_clock(), *device.endpoint, ticket, info);
  auto joined = co_await std::move(joining);
  if (!joined) co_return fail(joined.error().error);
  co_return Result<void>{};
}

TEST(NetworkRelays, TheActionSavesOnlyARelayThisComputerCanUse) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice admin = s.device(), old_box = s.device();
    const auto desk = info_of("desk");
    auto joined = co_await join_as(s, admin, proto::DeviceKind::Client, proto::Role::Admin, desk);
    CO_ASSERT_TRUE(joined);
    auto relay = must(p2p::relay::RelayServer::start(ex, keyed_relay()));
    const std::string url = "http://127.0.0.1:" + std::to_string(relay->http_addr().port()) + "/";
    const std::string keyed = url + "#" + std::string(relay_key);
    RulesClient client = client_of(admin.endpoint, s.control_id(), s.control_addr());
    const std::string unusable(relay_unusable_text);

    auto before = co_await relays_now(client);
    CO_ASSERT_TRUE(before);
    EXPECT_TRUE(before->relays.empty());

    // Not a relay address: refused at once, without a probe.
    const std::string not_relay = "ftp://relay.example.net/";
    auto reason = p2p::relay::collect_relays({not_relay});
    CO_ASSERT_FALSE(reason);
    auto refused = co_await set_relay(client, not_relay, false, false);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), unusable + ": " + reason.error().text());

    // The relay lets nobody in without its key, nor with another one.
    TestClock clock;
    auto no_key = co_await set_on_test_clock(client, url, clock);
    CO_ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().text(), unusable + ": relay " + url + " does not answer, or wants a key (waited 15s)");
    const std::string other_key = url + "#WR0NGK3YWR0NGK3Y";
    auto wrong_key = co_await set_on_test_clock(client, other_key, clock);
    CO_ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().text(),
              unusable + ": relay " + url + " does not answer, or does not take that key (waited 15s)");
    // A name that no lookup finds (a label too long for any name server) is
    // no fault of the relay or its key.
    const std::string lost_host = std::string(70, 'x') + ".test";
    const std::string lost = "http://" + lost_host + ":1/";
    auto not_found = co_await set_relay(client, lost, false, false);
    CO_ASSERT_FALSE(not_found);
    EXPECT_TRUE(not_found.error().text().starts_with(unusable + ": relay " + lost +
                                                     " cannot be looked up (waited 15s): resolving " + lost_host + ": "))
        << not_found.error().text();
    auto still = co_await relays_now(client);
    CO_ASSERT_TRUE(still);
    EXPECT_TRUE(still->relays.empty()) << "nothing was sent";

    // Blanks around a good address pass the probe; the text goes as typed.
    const std::string padded = "  " + keyed + "\t";
    auto saved = co_await set_relay(client, padded, true, false);
    CO_ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, relay_saved_text);
    auto after = co_await relays_now(client);
    CO_ASSERT_TRUE(after);
    EXPECT_EQ(after->relays, std::vector<std::string>{keyed});
    EXPECT_TRUE(after->fallback);

    // A device too old for the network's own relays holds the change back
    // until the admin sets them anyway.
    const proto::DeviceInfo old_info{"oldbox", "linux", "x86_64", "0.4.0 (build 100)"};
    auto old_joined = co_await join_as(s, old_box, proto::DeviceKind::Agent, proto::Role::Member, old_info);
    CO_ASSERT_TRUE(old_joined);
    auto held = co_await set_relay(client, keyed, false, false);
    CO_ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(),
              "these devices run a Quorvel too old to reach the control plane through the network's own relays: "
              "oldbox; update them first, or set the relays anyway");
    auto unchanged = co_await relays_now(client);
    CO_ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->fallback) << "the refused change left the relays as they were";
    auto anyway = co_await set_relay(client, keyed, false, true);
    CO_ASSERT_TRUE(anyway);
    auto last = co_await relays_now(client);
    CO_ASSERT_TRUE(last);
    EXPECT_FALSE(last->fallback);
    EXPECT_EQ(last->too_old, std::vector<std::string>{"oldbox"});

    co_await s.stop();
    must(co_await relay->stop());
  });
}

TEST(NetworkRelays, AnEndpointUsesTheRelayItPublishes) {
  run([](auto ex) -> Task<void> {
    auto relay = must(p2p::relay::RelayServer::start(ex, keyed_relay()));
    const std::string url = "http://127.0.0.1:" + std::to_string(relay->http_addr().port()) + "/";
    const std::string keyed = url + "#" + std::string(relay_key);
    auto endpoint = must(p2p::endpoint_with_relays(ex, {}, {keyed}, crypto::SecretKey::generate(),
                                                   p2p::testing::loopback_options()));
    auto own = endpoint->own_addresses();
    while (own.relay.empty()) own = must(co_await endpoint->next_own_addresses(own.version));
    const auto same = must(p2p::relay::collect_relays({"http://127.0.0.1:1/", url}));
    const auto other = must(p2p::relay::collect_relays({"http://127.0.0.1:1/"}));
    EXPECT_TRUE(uses_one_of_relays(*endpoint, same));
    EXPECT_FALSE(uses_one_of_relays(*endpoint, other));
    EXPECT_FALSE(uses_one_of_relays(*endpoint, {}));
    co_await endpoint->close();
    must(co_await relay->stop());
  });
}

TEST(NetworkRelays, AControlPlaneTooOldForRelaysGetsNoChange) {
  run([](auto ex) -> Task<void> {
    auto relay = must(p2p::relay::RelayServer::start(ex, keyed_relay()));
    const std::string keyed =
        "http://127.0.0.1:" + std::to_string(relay->http_addr().port()) + "/#" + std::string(relay_key);
    // It answers with a kind from before the network's own relays.
    const proto::ControlAnswer noted = proto::control_answer::Noted{};
    auto control = testing::play_control(ex, {noted});
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    RulesClient client = client_of(device, control.endpoint->id(), control.endpoint->local_addr());
    const std::string typed = " " + keyed + "  ";
    auto result = co_await set_relay(client, typed, true, false);
    CO_ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unexpected response: " + proto::diag_text(noted));
    CO_ASSERT_EQ(control.requests->size(), 1u);
    const auto* set = std::get_if<proto::control_request::SetRelays>(&control.requests->front().request);
    CO_ASSERT_TRUE(set);
    EXPECT_EQ(set->relays, std::vector<std::string>{typed}) << "the text as typed, not trimmed";
    EXPECT_TRUE(set->fallback);
    EXPECT_FALSE(set->anyway);
    co_await device->close();
    co_await control.endpoint->close();
    must(co_await relay->stop());
  });
}

}  // namespace
}  // namespace quorvel::mesh
