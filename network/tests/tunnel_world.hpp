#pragma once
// Machines beside the computers of computer.hpp: quorveld of this build in
// a namespace of its own on its quorvel-net, and the computer's pings to it.
// Needs root.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "mesh/control/service_pipe.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/network_map_cache.hpp"
#include "net/tests/helper_world.hpp"
#include "network/tests/computer.hpp"
#include "network/tests/service_status.hpp"
#include "p2p/tests/netns.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::network::testing {

using namespace quorvel::testing;

// An admin's rule that lets device `from` reach every port of machine `to`.
inline Task<bool> add_port_rule(World& n, const WorldDevice& admin, const std::string& from, const std::string& to) {
  proto::PortRuleSpec rule{proto::selector::Device{from}, proto::selector::Device{to},
                           must(proto::parse_port_ranges("1-65535"))};
  const proto::NetworkRequest add = proto::network_request::AddPortRule{rule};
  const mesh::names::Link link{admin.client, n.net};
  auto added = co_await mesh::names::ask_control_plane<proto::PortRulesAnswer>(link, mesh::names::network_topic, add,
                                                                              std::chrono::seconds(20));
  if (!added) {
    ADD_FAILURE() << added.error().text();
    co_return false;
  }
  if (auto* refused = std::get_if<proto::port_rules_answer::Refused>(&*added)) {
    ADD_FAILURE() << refused->error.message;
    co_return false;
  }
  co_return true;
}

// The machine "nas" as quorveld runs it in namespace `ns`, with the
// quorvel-net there; the world's endpoint of it closed first.
inline Task<std::unique_ptr<Program>> serve_machine_in(WorldDevice machine, const net::testing::HelperWorld& at) {
  const auto seed = machine.endpoint->secret_key().seed();
  auto written = crypto::write_new_file(machine.state / crypto::device_key_file_name, seed);
  if (!written) throw std::runtime_error(written.error().text());
  co_await machine.endpoint->close();
  co_return std::make_unique<Program>(
      machine.state,
      std::vector<std::string>{"netns", "exec", at.ns().name(), program_path("quorveld").string(), "--state-dir",
                               machine.state.string(), "run", "--net-pipe", at.pipe().string()},
      std::map<std::string, std::string>{}, "/usr/sbin/ip");
}


// The office's machine nas served in `machine`, and quorvel-network joined
// in `computer`: with a rule for ports, the computer pings the machine's
// private IPv4 and IPv6 addresses; both stop cleanly.
inline Task<void> computer_pings_machine(World& n, Office o, const net::testing::HelperWorld& computer,
                                         const net::testing::HelperWorld& machine) {
    const proto::EndpointId nas_id = o.nas.id();
    auto nas = co_await serve_machine_in(std::move(o.nas), machine);
    ComputerService computer_service;
    CO_ASSERT_TRUE(co_await start_and_join(n, computer, computer_service));
    Program& service = *computer_service.program;
    const mesh::ServicePipe& client = computer_service.client;
    const std::filesystem::path& state = computer_service.state;
    auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
    auto up = co_await status_when(client, ready);
    CO_ASSERT_TRUE(up && up->ready);

    // Only a rule for ports lets a device reach a machine; the map follows it.
    CO_ASSERT_TRUE(co_await add_port_rule(n, o.alice, "laptop-network", "nas"));
    // The machine's private addresses, as the computer's map has them.
    std::optional<proto::Map> map;
    auto nas_reachable = [&](const std::optional<proto::Map>& m) {
      if (!m) return false;
      for (const auto& p : m->peers) {
        if (p.id == nas_id && !p.ports.ranges.empty()) return true;
      }
      return false;
    };
    for (int i = 0; i < 300 && !nas_reachable(map); ++i) {
      map = mesh::read_network_map(state, n.control_id());
      co_await real_clock().sleep(std::chrono::milliseconds(100));
    }
    CO_ASSERT_TRUE(map);
    const proto::Peer* entry = nullptr;
    for (const auto& p : map->peers) {
      if (p.id == nas_id) entry = &p;
    }
    CO_ASSERT_TRUE(entry != nullptr);
    CO_ASSERT_TRUE(entry->v4);
    EXPECT_FALSE(entry->ports.ranges.empty()) << "the rule for ports reaches the computer's map";
    const std::string v4 = entry->v4->to_string();
    const std::string v6 = proto::private_ipv6(map->ranges, nas_id).to_string();

    for (const auto& to : {v4, v6}) {
      const std::string out = computer.in_ns("ping -c 3 -i 0.2 -w 20 " + to);
      EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << to << "\n" << out << "\n" << service.err();
    }

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
    nas->signal(SIGTERM);
    EXPECT_EQ(nas->wait(), 0) << nas->err() << machine.log();
}

}  // namespace quorvel::network::testing
