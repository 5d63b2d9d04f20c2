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
#include <utility>
#include <variant>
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

// Asks every 100 ms until `done`, at most `limit`; whether it came.
template <class Done>
Task<bool> within(Duration limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (co_await done()) co_return true;
    co_await real_clock().sleep(std::chrono::milliseconds(100));
  }
  co_return false;
}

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

// quorveld run on the machine state folder `state` in the namespace of
// `at`, with the quorvel-net there: a machine served again after it stopped.
inline std::unique_ptr<Program> machine_program(const std::filesystem::path& state,
                                                const net::testing::HelperWorld& at) {
  return std::make_unique<Program>(
      state,
      std::vector<std::string>{"netns", "exec", at.ns().name(), program_path("quorveld").string(), "--state-dir",
                               state.string(), "run", "--net-pipe", at.pipe().string()},
      std::map<std::string, std::string>{}, "/usr/sbin/ip");
}

// The machine "nas" as quorveld runs it in namespace `ns`, with the
// quorvel-net there; the world's endpoint of it closed first.
inline Task<std::unique_ptr<Program>> serve_machine_in(WorldDevice machine, const net::testing::HelperWorld& at) {
  const auto seed = machine.endpoint->secret_key().seed();
  auto written = crypto::write_new_file(machine.state / crypto::device_key_file_name, seed);
  if (!written) throw std::runtime_error(written.error().text());
  co_await machine.endpoint->close();
  co_return machine_program(machine.state, at);
}

// Gives the computer's service a rule (the admin's) for every port of the
// machine `name` with endpoint id `id`, and waits until its map has them; the machine's private IPv4 and
// IPv6 addresses, or none after a failure of the test.
inline Task<std::optional<std::pair<std::string, std::string>>> reachable_machine(World& n, const WorldDevice& admin,
                                                                                  const ComputerService& service,
                                                                                  const std::string& name,
                                                                                  const proto::EndpointId& id) {
  // Only a rule for ports lets a device reach a machine; the map follows it.
  const bool added = co_await add_port_rule(n, admin, "laptop-network", name);
  if (!added) co_return std::nullopt;
  for (int i = 0; i < 300; ++i) {
    const auto map = mesh::read_network_map(service.state, n.control_id());
    const proto::Peer* entry = map ? peer_in(*map, id) : nullptr;
    if (entry && entry->v4 && !entry->ports.ranges.empty()) {
      co_return std::pair{entry->v4->to_string(), proto::private_ipv6(map->ranges, id).to_string()};
    }
    co_await real_clock().sleep(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the rule for ports does not reach the computer's map";
  co_return std::nullopt;
}

// A computer and a machine in namespaces of their own, each with this
// build's quorvel-net, and a router's namespace between them; the ways
// between them are the subclass's. `a` and `b` are two /24 prefixes made of
// this process's id.
struct HelperPair {
  // Starts quorvel-net in both; whether both serve (a failure of the test
  // names the one that did not, with its log).
  bool start() {
    for (net::testing::HelperWorld* helper : {&computer, &machine}) {
      if (!helper->start()) {
        ADD_FAILURE() << "quorvel-net does not serve in " << helper->ns().name() << ":\n" << helper->log();
        return false;
      }
    }
    return true;
  }

  const int pid = ::getpid();
  const std::string a = "10." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + ".";
  const std::string b = "10." + std::to_string(((pid >> 8) & 0xFF) | 0x80) + "." + std::to_string(pid & 0xFF) + ".";
  p2p::testing::Netns router{"router"};
  net::testing::HelperWorld computer{"pc"};
  net::testing::HelperWorld machine{"nas"};
};

// Whether something in `ns` listens on TCP `port`, asked until it does (at
// most a minute): a server that a test starts is used only once it listens.
inline bool comes_to_listen(const p2p::testing::Netns& ns, int port) {
  const std::string listening = "ip netns exec " + ns.name() + " ss -Hltn 'sport = :" + std::to_string(port) + "'";
  return net::testing::eventually([&] { return !net::testing::command_output(listening).empty(); });
}

// A web server of python's in `ns` on `port` that answers every GET with
// "hello from " + `who` + ", you are " + the caller's address, so that a
// test sees which way a conversation came; it listens when this returns.
inline std::unique_ptr<Program> address_teller(const p2p::testing::Netns& ns, const std::filesystem::path& dir,
                                               const std::string& who, int port) {
  require_program("python3", "python3");
  const std::string script =
      "import http.server as h, sys\n"
      "class Tell(h.BaseHTTPRequestHandler):\n"
      "  def do_GET(self):\n"
      "    body = ('hello from ' + sys.argv[1] + ', you are ' + self.client_address[0] + '\\n').encode()\n"
      "    self.send_response(200)\n"
      "    self.send_header('Content-Length', str(len(body)))\n"
      "    self.end_headers()\n"
      "    self.wfile.write(body)\n"
      "  def log_message(self, *args):\n"
      "    pass\n"
      "h.ThreadingHTTPServer(('0.0.0.0', int(sys.argv[2])), Tell).serve_forever()\n";
  auto server = std::make_unique<Program>(
      dir, std::vector<std::string>{"netns", "exec", ns.name(), "python3", "-c", script, who, std::to_string(port)},
      std::map<std::string, std::string>{}, "/usr/sbin/ip");
  if (!comes_to_listen(ns, port)) ADD_FAILURE() << "the web server of " << who << " does not listen: " << server->err();
  return server;
}

// The pair behind a router that forwards between them, each on a /30: the
// router at `a` + "1" and `b` + "1", the computer at `a` + "2", the machine
// at `b` + "2". A test may add a network behind the machine, a host of the
// internet beyond the router and a host next to the computer; they go with
// the pair.
struct RoutedPair : HelperPair {
  RoutedPair() {
    router.forward();
    p2p::testing::link(router, "r0", a + "1/30", computer.ns(), "eth0", a + "2/30");
    p2p::testing::link(router, "r1", b + "1/30", machine.ns(), "eth0", b + "2/30");
    computer.ns().sh("ip route add default via " + a + "1");
    machine.ns().sh("ip route add default via " + b + "1");
  }

  // The network behind the machine: its lan0 at lan_network's first
  // address, and one host there, at lan_host, that answers on `ports` (see
  // address_teller). Nothing else routes to it.
  static constexpr std::string_view lan_network = "192.168.77.0/24";
  static constexpr std::string_view lan_host = "192.168.77.2";
  void add_lan(const std::vector<int>& ports) {
    lan = std::make_unique<p2p::testing::Netns>("lan");
    p2p::testing::link(machine.ns(), "lan0", "192.168.77.1/24", *lan, "eth0", std::string(lan_host) + "/24");
    lan->sh("ip route add default via 192.168.77.1");
    for (int port : ports) servers.push_back(address_teller(*lan, servers_dir.path(), "the lan", port));
  }

  // A host of the internet, at internet_host beyond the router, which the
  // computer and the machine reach each by its own way; it answers on
  // `port` (see address_teller).
  static constexpr std::string_view internet_host = "20.77.2.2";
  void add_internet(int port) {
    internet = std::make_unique<p2p::testing::Netns>("inet");
    p2p::testing::link(router, "r2", "20.77.2.1/24", *internet, "eth0", std::string(internet_host) + "/24");
    internet->sh("ip route add default via 20.77.2.1");
    servers.push_back(address_teller(*internet, servers_dir.path(), "the internet", port));
  }

  // A host next to the computer, at local_host on the computer's own local
  // network (its lan1), that answers on `port` (see address_teller).
  static constexpr std::string_view local_host = "192.168.50.2";
  void add_local_host(int port) {
    local = std::make_unique<p2p::testing::Netns>("local");
    p2p::testing::link(computer.ns(), "lan1", "192.168.50.1/24", *local, "eth0", std::string(local_host) + "/24");
    servers.push_back(address_teller(*local, servers_dir.path(), "the local network", port));
  }

  std::unique_ptr<p2p::testing::Netns> lan, internet, local;
  TempDir servers_dir;
  // Declared last: they end before the namespaces they run in go.
  std::vector<std::unique_ptr<Program>> servers;
};

// A NAT namespace between `inside` and the router: its outside address
// `out_addr` on a veth to the router, its inside address `in_addr`, and
// every packet from inside leaves with its outside address.
inline void nat_between(const p2p::testing::Netns& router, const std::string& router_addr,
                        const p2p::testing::Netns& nat, const std::string& out_addr, const p2p::testing::Netns& inside,
                        const std::string& in_addr, const std::string& inside_addr, const std::string& gateway) {
  const std::string tag = nat.name().substr(nat.name().size() - 2);
  p2p::testing::link(router, "r" + tag, router_addr, nat, "eth0", out_addr);
  p2p::testing::link(nat, "in0", in_addr, inside, "eth0", inside_addr);
  nat.forward();
  nat.sh("nft add table ip nat && nft add chain ip nat post { type nat hook postrouting priority 100 \\; } && "
         "nft add rule ip nat post oifname eth0 masquerade");
  nat.sh("ip route add default via " + router_addr.substr(0, router_addr.find('/')));
  inside.sh("ip route add default via " + gateway);
}

// The pair, each behind a NAT of its own, the NATs on /30s to the router at
// `a` + "1" and + "5".
struct NattedPair : HelperPair {
  NattedPair() {
    nat_between(router, a + "1/30", nat_a, a + "2/30", computer.ns(), a + "9/30", a + "10/30", a + "9");
    nat_between(router, a + "5/30", nat_b, a + "6/30", machine.ns(), a + "13/30", a + "14/30", a + "13");
  }
  p2p::testing::Netns nat_a{"na"};
  p2p::testing::Netns nat_b{"nb"};
};

// The way that nas reported for its link with the computer, as the control
// server keeps it; none before the first report.
inline std::optional<proto::Way> nas_link_way(World& n, const proto::EndpointId& nas) {
  for (const auto& c : n.stored_halves()) {
    const auto* other = std::get_if<proto::other_end::Device>(&c.b);
    if (!other || (c.a != nas && other->id != nas)) continue;
    const auto& half = c.a == nas ? c.from_a : c.from_b;
    if (half && half->half.state == proto::HalfState::Open) return half->half.way;
  }
  return std::nullopt;
}

// How many answers a running ping has printed.
inline std::size_t ping_answers(const Program& ping) {
  const std::string out = ping.out();
  std::size_t n = 0;
  for (auto at = out.find(" bytes from "); at != std::string::npos; at = out.find(" bytes from ", at + 1)) ++n;
  return n;
}

// The office's machine nas as quorveld serves it, and its private addresses
// as the computer's map has them.
struct ServedNas {
  std::unique_ptr<Program> daemon;
  std::string v4, v6;
};

// The office's machine nas served in `machine`, and `service` joined in
// `computer`, ready, and given a rule for every port of nas; none after a
// failure of the test.
inline Task<std::optional<ServedNas>> serve_nas_for(World& n, Office& o, const net::testing::HelperWorld& computer,
                                                    const net::testing::HelperWorld& machine,
                                                    ComputerService& service) {
  const proto::EndpointId nas_id = o.nas.id();
  ServedNas out;
  out.daemon = co_await serve_machine_in(std::move(o.nas), machine);
  const auto joined = co_await start_and_join(n, computer, service);
  if (!joined) co_return std::nullopt;
  auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
  const auto up = co_await status_when(service.client, ready);
  if (!up || !up->ready) {
    ADD_FAILURE() << "the service is not ready: " << service.program->err();
    co_return std::nullopt;
  }
  auto addresses = co_await reachable_machine(n, o.alice, service, "nas", nas_id);
  if (!addresses) co_return std::nullopt;
  out.v4 = std::move(addresses->first);
  out.v6 = std::move(addresses->second);
  co_return out;
}

// A ping from the computer's namespace that goes on until it is stopped.
inline std::unique_ptr<Program> start_ping(const ComputerService& service, const net::testing::HelperWorld& computer,
                                           const std::string& to) {
  return std::make_unique<Program>(
      service.dir.path(),
      std::vector<std::string>{"netns", "exec", computer.ns().name(), "ping", "-n", "-i", "0.2", to},
      std::map<std::string, std::string>{}, "/usr/sbin/ip");
}

// The office's machine nas served in `machine`, and quorvel-network joined
// in `computer`: with a rule for ports, the computer pings the machine's
// private IPv4 and IPv6 addresses; both stop cleanly.
inline Task<void> computer_pings_machine(World& n, Office o, const net::testing::HelperWorld& computer,
                                         const net::testing::HelperWorld& machine) {
  ComputerService service;
  auto nas = co_await serve_nas_for(n, o, computer, machine, service);
  CO_ASSERT_TRUE(nas);
  // The machine learns of the rule from its own watch, a moment after the
  // computer's map has it; a link the computer opens before then is refused
  // (403) and tried again only after the refusal's wait. The first answer is
  // waited for over that wait; after it every ping must come back.
  computer.in_ns("sh -c 'for i in $(seq 90); do ping -c 1 -W 1 " + nas->v4 + " >/dev/null && break; sleep 1; done'");
  for (const auto& to : {nas->v4, nas->v6}) {
    const std::string out = computer.in_ns("ping -c 3 -i 0.2 -w 20 " + to);
    EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << to << "\n" << out << "\n" << service.program->err();
  }

  service.program->signal(SIGTERM);
  EXPECT_EQ(service.program->wait(), 0) << service.program->err();
  nas->daemon->signal(SIGTERM);
  EXPECT_EQ(nas->daemon->wait(), 0) << nas->daemon->err() << machine.log();
}

}  // namespace quorvel::network::testing
