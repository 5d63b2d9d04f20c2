// The status record from the state and a running network's published states.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/service_parts.hpp"
#include "network/service_reports.hpp"

namespace quorvel::network {
namespace {

// A running network that publishes fixed states.
class Published final : public RunningNetwork {
 public:
  // An empty map also makes the flag that map() returns false, so the two cannot disagree.
  std::optional<MapView> published_map;
  // Either the adapter's state or the text of why there is none; that text can become the status's
  // problem.
  expected<AdapterState, std::string> published_adapter = AdapterState{};
  std::optional<std::string> problem;
  std::optional<std::string> name;

  crypto::EndpointId device_id() const override { return {}; }
  std::pair<std::optional<MapView>, bool> map() override { return {published_map, published_map.has_value()}; }
  expected<AdapterState, std::string> adapter() override { return published_adapter; }
  std::optional<std::string> control_problem() override { return problem; }
  std::optional<std::string> network_name() override { return name; }
  // Fixed at true, so a status that says false can only come from there being no running network.
  bool server_answers() override { return true; }
  bool net_unreached() override { return false; }
  ip::service_answer::NamesState names() override { return {}; }
  RunningSubnets subnets() override { return {}; }
  RunningExit exit() override { return {}; }
  bool rules_list_device() override { return true; }
  Task<bool> exit_released() override { co_return true; }
  Task<void> close() override { co_return; }
};

// The service counts as on when it is a member and enabled, even if turning on failed. Ready needs
// more: a running network with a map, an adapter and no problem. When several problems exist, the
// last error wins over the control plane's, and that over the adapter's.
TEST(ServiceStatus, ReadyAndTheProblemFollowThePublishedStates) {
  const MapView map{"box.home.quorvel", {}, std::nullopt, {}};
  AdapterState adapter;
  adapter.names = true;
  // The adapter's own list is apart from the status's single problem: the "running and ready" case
  // carries this entry and is still ready, with no problem.
  adapter.problems = {"resolv.conf is not ours"};
  struct Case {
    const char* what;
    bool running, member, enabled;
    std::optional<MapView> map;
    expected<AdapterState, std::string> adapter;
    std::optional<std::string> last_error, control_problem;
    bool on, ready;
    std::optional<std::string> problem;
  };
  // The last three rows add one source of trouble at a time while the adapter's error stays, so
  // "no adapter" gives way to "cp" and that to "le".
  const std::vector<Case> cases = {
      {"no network", false, false, true, {}, AdapterState{}, {}, {}, false, false, {}},
      {"member, turned off", false, true, false, {}, AdapterState{}, {}, {}, false, false, {}},
      {"a failed turn-on", false, true, true, {}, AdapterState{}, "no key", {}, true, false, "no key"},
      {"running and ready", true, true, true, map, adapter, {}, {}, true, true, {}},
      {"running without a map", true, true, true, {}, adapter, {}, {}, true, false, {}},
      {"no adapter", true, true, true, map, unexpected<std::string>("no adapter"), {}, {}, true, false, "no adapter"},
      {"control problem first", true, true, true, map, unexpected<std::string>("no adapter"), {}, "cp", true, false,
       "cp"},
      {"last error above all", true, true, true, map, unexpected<std::string>("no adapter"), "le", "cp", true, false,
       "le"},
  };
  // Declared outside the loop so that it outlives each state whose parts were made with it. It is
  // not run, as the status is built without waiting on anything.
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceState state;
    state.parts = service_network_parts(io);
    state.enabled = c.enabled;
    state.last_error = c.last_error;
    // The first value is not a valid id, and the status must still be built, encoded and decoded.
    if (c.member) state.membership = mesh::Membership{"not an id", "home", "box-network", {}, {}, {}, false};
    if (c.running) {
      // The values are filled in before the object moves into the state, which holds it as a
      // RunningNetwork without these fields.
      auto running = std::make_unique<Published>();
      running->published_map = c.map;
      running->published_adapter = c.adapter;
      running->problem = c.control_problem;
      running->name = "Home";
      state.running = std::move(running);
    }
    const mesh::ServiceStatus status = build_service_status(state);
    EXPECT_EQ(status.version, "0.5.0-beta (build 314)");
    EXPECT_EQ(status.on, c.on);
    EXPECT_EQ(status.ready, c.ready);
    EXPECT_EQ(status.problem, c.problem);
    EXPECT_EQ(status.member.has_value(), c.member);
    // The name comes from the running network alone: a member whose network is not running has
    // none in its status, although the membership is there.
    EXPECT_EQ(status.network_name, c.running ? std::optional<std::string>("Home") : std::nullopt)
        << "the name the control plane gave";
    EXPECT_EQ(status.server_answers, std::optional<bool>(c.running)) << "always said, false without a network";
    EXPECT_EQ(status.dns_name.has_value(), c.running && c.map.has_value());
    EXPECT_EQ(status.map_flag, c.running && c.map.has_value());
    // With an error in place of the adapter, its names flag and problem list fall back to false
    // and empty.
    const bool adapter_shown = c.running && c.adapter.has_value();
    EXPECT_EQ(status.names, adapter_shown);
    EXPECT_EQ(status.problems.size(), adapter_shown ? 1u : 0u);
    // The cases differ in which optional values are set, so this also checks that the encoding
    // keeps empty and filled ones apart.
    auto round_trip = mesh::decode_service_status(mesh::encode_service_status(status));
    ASSERT_TRUE(round_trip);
    EXPECT_TRUE(proto::deep_equal(*round_trip, status));
  }
}

// A service that predates the network's name, or whether its server
// answers, sends the status without them; a newer one says both, false
// as well as true.
TEST(ServiceStatus, AStatusWithoutItsLastFieldsReadsWithNone) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<bool> answers;
    // Absent values at the end that an older service does not send.
    std::size_t unsent;
  };
  // The name is encoded before the answer flag, which is last. Dropping one value therefore loses
  // the flag and keeps "Home", and dropping two loses both.
  const Case cases[] = {
      {"current", "Home", true, 0},
      {"current, the server silent", "Home", false, 0},
      {"without whether the server answers", "Home", std::nullopt, 1},
      {"without both", std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mesh::ServiceStatus status;
    status.on = true;
    status.member = mesh::ServiceMember{"0123", "box-network"};
    status.network_name = c.name;
    status.server_answers = c.answers;
    auto bytes = mesh::encode_service_status(status);
    // Cuts the encoding down to what an older service would send, from the end backwards. The
    // check for zero before each cut makes sure an absent value is removed and not part of a real
    // one.
    for (std::size_t i = 0; i < c.unsent; ++i) {
      ASSERT_EQ(bytes.back(), 0) << "an absent value is one byte";
      bytes.pop_back();
    }
    // Input that ends early at these fields must read as absent values and not as a failure.
    auto read = mesh::decode_service_status(bytes);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->on);
    EXPECT_EQ(read->network_name, c.name);
    // Comparing the optionals keeps a server that is silent (false) apart from a service that did
    // not say (empty).
    EXPECT_EQ(read->server_answers, c.answers);
  }
}

}  // namespace
}  // namespace quorvel::network
