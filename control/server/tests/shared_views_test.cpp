// A device that comes, goes, reports its addresses or its information
// changes its own row only, and the views callers share are patched for it
// instead of built again. Each patched view must be what a view built from
// the whole rows would be, for a person's device (which sees every device
// whole) and for a machine (which sees short entries of the clients that may
// reach it).

#include <gtest/gtest.h>

#include <functional>

#include "control/server/caller.hpp"
#include "control/server/rows_cache.hpp"
#include "control/server/shared_views.hpp"
#include "control/store/devices.hpp"
#include "control/world/world.hpp"

namespace quorvel::server {
namespace {

using quorvel::testing::World;

struct Step {
  const char* what;
  std::function<void(ControlServer&, const std::string& network, const EndpointId& id)> apply;
};

template <class T>
T must(Refusable<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

proto::DeviceAddrs addrs_of(std::string direct) { return proto::DeviceAddrs{{}, {std::move(direct)}}; }

const Step steps[] = {
    {"comes online",
     [](ControlServer& s, const std::string& net, const EndpointId& id) {
       s.inner().presence.add(id);
       announce_device_change(s, net, id);
     }},
    {"reports its addresses",
     [](ControlServer& s, const std::string& net, const EndpointId& id) {
       s.inner().addrs.set(id, addrs_of("192.0.2.7:41641"));
       announce_device_change(s, net, id);
     }},
    {"reports new information",
     [](ControlServer& s, const std::string& net, const EndpointId& id) {
       {
         auto locked = s.lock_store();
         if (!store::store_set_device_info(locked, id, quorvel::testing::info_of("renamed-host", "0.6.0"))) {
           throw std::runtime_error("storing the device's information");
         }
       }
       device_row_changed(s, net, id);
     }},
    {"is seen",
     [](ControlServer& s, const std::string& net, const EndpointId& id) {
       {
         auto locked = s.lock_store();
         if (!store::store_set_last_seen(locked, id, s.now_ms() + 5)) throw std::runtime_error("storing last seen");
       }
       device_row_changed(s, net, id);
     }},
    {"goes offline",
     [](ControlServer& s, const std::string& net, const EndpointId& id) {
       s.inner().presence.remove(id);
       s.inner().addrs.erase(id);
       announce_device_change(s, net, id);
     }},
};

TEST(SharedViews, APatchedViewIsTheViewBuiltFromTheWholeRows) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World world(ex);
    ControlServer& server = world.server();
    const std::string& network = world.network;

    // An admin's device and a member's, two machines; the network allows
    // everything, so both machines see both clients.
    auto enrol = [&](const char* host, proto::DeviceKind kind, proto::Role role) {
      auto locked = server.lock_store();
      return quorvel::testing::must(store::store_enrol_device(locked, network, world.device().id(),
                                                     quorvel::testing::info_of(host), kind, role, std::nullopt,
                                                     {true, ""}, server.now_ms()))
          .device.id;
    };
    const EndpointId admin = enrol("desk", proto::DeviceKind::Client, proto::Role::Admin);
    const EndpointId member = enrol("laptop", proto::DeviceKind::Client, proto::Role::Member);
    const EndpointId web = enrol("web", proto::DeviceKind::Agent, proto::Role::Member);
    const EndpointId db = enrol("db", proto::DeviceKind::Agent, proto::Role::Member);
    announce_change(server, network);

    auto view_now = [&](const EndpointId& who) {
      auto rows = must(network_rows(server, network));
      auto caller = must(caller_device(server, who));
      return caller_view(server, *rows, caller);
    };
    const EndpointId callers[] = {admin, web};
    for (const auto& who : callers) (void)view_now(who);  // the views the patches start from

    std::size_t admin_changes = 0, web_changes = 0;
    for (const EndpointId& changed : {member, db, web}) {
      for (const auto& step : steps) {
        std::vector<std::vector<proto::Device>> before;
        for (const auto& who : callers) before.push_back(view_now(who));
        step.apply(server, network, changed);
        std::vector<std::vector<proto::Device>> patched;
        for (const auto& who : callers) patched.push_back(view_now(who));
        // The whole rows again, and views built from them.
        next_generation(server, network);
        for (std::size_t i = 0; i < std::size(callers); ++i) {
          EXPECT_EQ(patched[i], view_now(callers[i])) << "device " << short_id(changed) << " " << step.what
                                                      << ", as " << (i == 0 ? "the admin's device" : "a machine");
        }
        admin_changes += before[0] != patched[0] ? 1 : 0;
        web_changes += before[1] != patched[1] ? 1 : 0;
      }
    }
    // The person's device saw every step of every other device; the machine
    // sees the clients' short entries, which no such step changes.
    EXPECT_EQ(admin_changes, 3 * std::size(steps));
    EXPECT_EQ(web_changes, 0u);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::server
