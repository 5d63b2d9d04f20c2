// Watches share what they read and build (the network's rows, one view for
// callers with the same rights); what they send must still follow each
// caller's rights at the moment of the change. Machines of two tags watch
// while devices come in a burst, and in the middle of the burst the rule
// that lets the app "x" deal with the web machines moves to the db machines.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "control/store/rules.hpp"
#include "control/world/control_watch.hpp"
#include "control/world/world.hpp"

namespace quorvel::server {
namespace {

using quorvel::testing::ControlWatch;
using quorvel::testing::info_of;
using quorvel::testing::must;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;

constexpr int machines_per_tag = 6;
constexpr int burst = 12;
constexpr int change_after = 6;  // the rule moves once this many have come

proto::RuleSpec rule(proto::Selector from, proto::Selector to) {
  return proto::RuleSpec{std::move(from), std::move(to), proto::Permissions{proto::Permissions::exec}};
}

bool shows(const std::vector<proto::Device>& devices, const proto::EndpointId& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const proto::Device& d) { return d.id == id; });
}

// The newest of the burst that the state shows (0: none yet).
int newest_of_burst(const proto::watch_event::Snapshot& state, const std::vector<proto::EndpointId>& burst_ids) {
  int newest = 0;
  for (int i = 0; i < static_cast<int>(burst_ids.size()); ++i)
    if (shows(state.devices, burst_ids[i])) newest = std::max(newest, i + 1);
  return newest;
}

struct Watcher {
  WorldDevice device;
  bool web = false;
  std::optional<ControlWatch> watch;
};

TEST(WatchRights, ARuleChangedMidBurstLeavesNoMachineAPeerItMayNoLongerSee) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    quorvel::testing::WorldOptions options;
    options.policy = store::InitialPolicy::DenyAll;
    options.relay = false;
    World world(ex, options);
    ControlServer& server = world.server();

    // Admins' devices (the burst) may deal with every machine; "x" first
    // only with the web machines.
    std::vector<Watcher> machines;
    std::uint64_t x_to_web = 0;
    proto::EndpointId x_id{};
    {
      auto locked = server.lock_store();
      for (int i = 0; i < 2 * machines_per_tag; ++i) {
        const bool web = i < machines_per_tag;
        Watcher w{world.device(), web, std::nullopt};
        const std::string host = (web ? "web" : "db") + std::to_string(i);
        auto stored = must(store::store_enrol_device(locked, world.network, w.device.id(), info_of(host),
                                                     proto::DeviceKind::Agent, proto::Role::Member, std::nullopt,
                                                     {true, ""}, server.now_ms()));
        must(store::store_set_device_tag(locked, world.network, stored.device.name, {web ? "web" : "db"}, {}));
        machines.push_back(std::move(w));
      }
      WorldDevice x = world.device();
      x_id = x.id();
      must(store::store_enrol_device(locked, world.network, x_id, info_of("x"), proto::DeviceKind::Client,
                                     proto::Role::Member, std::nullopt, {true, ""}, server.now_ms()));
      must(store::store_add_rule(locked, world.network,
                                 rule(proto::selector::Role{proto::Role::Admin}, proto::selector::Any{})));
      x_to_web = must(store::store_add_rule(locked, world.network,
                                            rule(proto::selector::Device{"x"}, proto::selector::Tag{"web"})))
                     .id;
    }
    announce_change(server, world.network);

    for (auto& m : machines) {
      auto opened = co_await ControlWatch::open(ex, m.device, info_of(m.web ? "web" : "db"));
      CO_ASSERT_TRUE(opened);
      m.watch = std::move(*opened);
      auto first = co_await m.watch->until([](const auto&) { return true; });
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(shows(first->devices, x_id), m.web);
    }

    // The burst: each device enrolled and announced at once, without
    // waiting for the watches; the rule moves in the middle of it.
    std::vector<proto::EndpointId> burst_ids;
    for (int i = 0; i < burst; ++i) {
      if (i == change_after) {
        auto locked = server.lock_store();
        must(store::store_remove_rule(locked, world.network, x_to_web));
        must(store::store_add_rule(locked, world.network,
                                   rule(proto::selector::Device{"x"}, proto::selector::Tag{"db"})));
      }
      if (i == change_after) announce_change(server, world.network);
      proto::EndpointId id{};
      id[0] = 0xB0;
      id[1] = static_cast<std::uint8_t>(i);
      {
        auto locked = server.lock_store();
        must(store::store_enrol_device(locked, world.network, id, info_of("b" + std::to_string(i)),
                                       proto::DeviceKind::Client, proto::Role::Admin, std::nullopt, {true, ""},
                                       server.now_ms()));
      }
      burst_ids.push_back(id);
      announce_change(server, world.network);
    }

    // Every state a machine got that shows a device of the burst that came
    // after the change shows "x" exactly to the db machines.
    for (auto& m : machines) {
      int newest = 0;
      while (newest < burst) {
        auto state = co_await m.watch->until([](const auto&) { return true; });
        CO_ASSERT_TRUE(state);
        newest = newest_of_burst(*state, burst_ids);
        if (newest > change_after) {
          EXPECT_EQ(shows(state->devices, x_id), !m.web)
              << (m.web ? "a web" : "a db") << " machine, in a state showing " << newest << " of the burst";
        }
      }
      m.watch->end();
    }
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::server
