#pragma once
// Machines of the test world whose packet path runs on a quorvel-net of
// their own in a network namespace (net/tests/helper_world.hpp): the
// daemons serve on the world's loopback, their tunnels live in the
// namespaces. Needs root.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "daemon/run/tests/served_machine.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/next_version.hpp"
#include "net/tests/helper_world.hpp"

namespace quorvel::daemon::testing {

using net::testing::HelperWorld;

// The first signed version of the world's network, with machine rules both
// ways between the two machines on `ports`, and with `client` (when named)
// given `ports` on `one`, as a proposal.
inline proto::TrustRequest machine_rule_version(World& world, const WorldDevice& admin, const std::string& one,
                                         const std::string& other, const proto::Ports& ports,
                                         const std::string& client = {}) {
  auto draft = quorvel::testing::must(mesh::rules::first_signed_rules(world.overview(admin.id()), admin.id(),
                                                                      mesh::rules::unix_now_ms()));
  if (!client.empty())
    draft.document.ports.push_back(
        proto::PortRule{mesh::rules::take_number(draft.document),
                        {proto::selector::Device{client}, proto::selector::Device{one}, ports}});
  for (const auto& [from, to] : {std::pair{one, other}, std::pair{other, one}}) {
    mesh::rules::MachineRule rule;
    rule.id = mesh::rules::take_number(draft.document);
    rule.spec.from = proto::selector::Device{from};
    rule.spec.to = proto::selector::Device{to};
    rule.spec.ports = ports;
    draft.document.machines.push_back(rule);
  }
  auto version = quorvel::testing::must(mesh::rules::make_next_version(std::move(draft), nullptr,
                                                                       admin.endpoint->secret_key()));
  if (!version) throw std::runtime_error("the first version changes nothing");
  return quorvel::testing::propose_request(*version);
}

// The next version without the device `name`, as a proposal (an empty
// proposal when there are no rules to start from).
inline proto::TrustRequest removal_version(const std::shared_ptr<const mesh::rules::CheckedRules>& held,
                                    const WorldDevice& admin, const std::string& name) {
  if (!held) return {};
  auto draft = quorvel::testing::must(mesh::rules::begin_draft(*held, admin.id(), mesh::rules::unix_now_ms()));
  EXPECT_TRUE(mesh::rules::draft_remove_device(draft, name));
  auto removal = quorvel::testing::must(
      mesh::rules::make_next_version(std::move(draft), held.get(), admin.endpoint->secret_key()));
  if (!removal) return {};
  return quorvel::testing::propose_request(*removal);
}

// The address of `family` ("-4" or "-6") on the tunnel of a namespace, or "".
inline std::string tunnel_address(const HelperWorld& helper, const std::string& family) {
  const std::string out = helper.in_ns("ip " + family + " -o addr show dev quorvel0 scope global");
  const auto at = out.find(family == "-4" ? "inet " : "inet6 ");
  if (at == std::string::npos) return {};
  const auto start = out.find(' ', at) + 1;
  return out.substr(start, out.find('/', start) - start);
}

// The name server's IPv4 address: the /20 of a machine's address, host 4094.
inline std::string name_server_v4(const std::string& machine_v4) {
  auto o = proto::IpAddr::parse(machine_v4)->v4_octets();
  o[2] |= 0x0F;
  o[3] = 254;
  return proto::IpAddr::v4(o).to_string();
}

// Whether the machine's packet path carries packets both ways: its name
// server answers (whatever the answer) only once quorvel-net has reported
// the tunnel set up, routes and all. Before, a program there may already
// send, but what comes back to it on a link has no way into the tunnel.
inline bool answers_names(const HelperWorld& helper, const std::string& machine_v4) {
  const std::string dig = "dig +tries=1 +time=1 @" + name_server_v4(machine_v4) + " quorvel A";
  return helper.in_ns(dig).find("status: ") != std::string::npos;
}

inline bool pings(const HelperWorld& from, const std::string& to) {
  const std::string out = from.in_ns("ping -c 1 -W 2 " + to);
  return out.find(" 0% packet loss") != std::string::npos;
}

inline Task<ServedMachine> serve_on(World& world, const std::string& host, const HelperWorld& helper) {
  auto joined = co_await world.join_machine(host);
  std::vector<std::string> args{"--net-pipe", helper.pipe().string()};
  std::function<void(const std::filesystem::path&)> prepare;
  auto machine = co_await serve_machine(world, std::move(joined), prepare, std::move(args));
  if (auto online = co_await until_online(world, machine); !online)
    throw std::runtime_error("quorveld did not come online: " + machine.err());
  co_return machine;
}

}  // namespace quorvel::daemon::testing
