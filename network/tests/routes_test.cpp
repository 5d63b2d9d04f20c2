// The computer's routes beyond the private network, through quorvel-network
// and the real quorvel-net in namespaces of their own: a machine (quorveld
// run on its own quorvel-net) offers a subnet that an admin approved and is
// an approved exit; the computer reaches a web server in that subnet on the
// rule's port, and, with the machine chosen as its exit, a web server on the
// "internet" behind the machine's provider (over IPv6 and IPv4), while the
// relay and the machine's own address stay reached directly. A version of
// the rules without the grants takes the subnet's route away and leaves the
// internet refused while the exit is still chosen; turning the exit off then
// leaves the computer as it was before, and stopping the service takes the
// routes away again. Needs root.
//
//   router   the world (control plane and relay at x.1), forwarding
//   pc       quorvel-network and quorvel-net; eth0 x.2, default via x.1
//   gw       quorveld run and quorvel-net; eth0 x.6, default via x.5;
//            lan0 fd77:1::1 (the subnet), up0 2a0f:1::1 and 20.77.1.1 (its
//            provider)
//   lan      fd77:1::2, a web server on 8080 and 9090
//   isp      2a0f:1::2 and 20.77.1.2, 2a0f:2::1 and 20.77.2.1, forwarding
//   inet     2a0f:2::2 and 20.77.2.2, a web server on 8000

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "control/world/subnet_rules.hpp"
#include "mesh/control/trust_client.hpp"
#include "net/system/firewall.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;

const std::string subnet_text(test_subnet);

// What a machine offers, as `quorveld subnet offer` and `quorveld exit
// offer` leave it in its state folder: approvals count only for that.
void offer(const WorldDevice& machine, bool exit) {
  std::ofstream(machine.state / "subnet_offers") << subnet_text << "\n";
  if (exit) std::ofstream(machine.state / "exit_offer") << "# this machine offers to be an exit\n";
}

// Ends the test's task with a failure.
#define END_UNLESS(ok, message) \
  if (!(ok)) {                  \
    ADD_FAILURE() << message;   \
    co_return;                  \
  }

// Asks until `ask` says yes, at most a minute.
template <class Ask>
Task<bool> until(Ask ask) {
  for (int i = 0; i < 600; ++i) {
    const bool done = co_await ask();
    if (done) co_return true;
    co_await real_clock().sleep(std::chrono::milliseconds(100));
  }
  co_return false;
}

std::string shown(const std::optional<ip::service_answer::SubnetsState>& s) {
  if (!s) return "no report";
  std::string out = fmt::format("used={} number={}", s->subnets, s->number);
  for (const auto& e : s->entries) {
    out += fmt::format("; {} by {} ({}) except {}", e.subnet.to_string(), e.text, e.first.value_or("-"),
                       e.second.value_or("-"));
  }
  return out;
}

std::string shown(const std::optional<ip::service_answer::ExitState>& e) {
  if (!e) return "no report";
  return fmt::format("exit={} lan={} machines={} through={} routed={} blocked={} problem={}", e->exit, e->lan,
                     fmt::join(e->texts, ","), e->fourth.value_or("-"), e->fifth, e->sixth, e->seventh.value_or("-"));
}

// A web server of python's in a namespace, serving `dir` on `port` over
// IPv6 and IPv4; it listens when this returns. Not `python3 -m http.server`:
// that looks up the computer's own name before it listens, and in a
// namespace whose routes lead to no name server the lookup waits out the
// resolver's time-outs (for as long as the test's first requests went
// refused, on a machine whose hosts file does not name the computer).
std::unique_ptr<Program> web_server(const p2p::testing::Netns& ns, const std::filesystem::path& dir, int port) {
  const std::string script =
      "import functools, http.server, socket, socketserver, sys\n"
      "class Server(socketserver.ThreadingTCPServer):\n"
      "  address_family = socket.AF_INET6\n"
      "  allow_reuse_address = True\n"
      "  daemon_threads = True\n"
      "  def server_bind(self):\n"
      "    self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
      "    super().server_bind()\n"
      "files = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])\n"
      "Server(('::', int(sys.argv[1])), files).serve_forever()\n";
  auto server = std::make_unique<Program>(
      dir, std::vector<std::string>{"netns", "exec", ns.name(), "python3", "-c", script, std::to_string(port),
                                    dir.string()},
      std::map<std::string, std::string>{}, "/usr/sbin/ip");
  if (!comes_to_listen(ns, port))
    ADD_FAILURE() << "the web server on port " << port << " does not listen: " << server->err();
  return server;
}

// The first three parts of this process's own addresses, "10.a.b.".
std::string own_prefix() {
  const int pid = ::getpid();
  return "10." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + ".";
}

// `admin` proposes the next version of the rules, made by `change`; whether
// the control plane took it.
Task<bool> next_rules(World& n, const WorldDevice& admin, std::function<void(mesh::rules::Document&)> change) {
  auto keeper = n.keeper(admin);
  auto current = co_await mesh::sync_signed_rules(admin.client, *keeper);
  if (!current) co_return false;
  auto draft = mesh::rules::begin_draft(**current, admin.id(), mesh::rules::unix_now_ms());
  if (!draft) co_return false;
  change(draft->document);
  auto next = mesh::rules::make_next_version(std::move(*draft), current->get(), admin.endpoint->secret_key());
  if (!next || !*next) co_return false;
  auto taken = co_await mesh::propose_rules(admin.client, *keeper, **current, **next);
  co_return taken && *taken;
}

TEST(ComputerRoutes, ReachesAnApprovedSubnetAndTheInternetThroughTheExitAndGivesTheRoutesBack) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  quorvel::testing::require_program("ping", "iputils-ping");
  const std::string x = own_prefix();
  p2p::testing::Netns router("router");
  router.forward();
  net::testing::HelperWorld computer("pc");
  net::testing::HelperWorld machine("gw");
  p2p::testing::Netns lan("lan");
  p2p::testing::Netns isp("isp");
  p2p::testing::Netns inet("inet");
  p2p::testing::link(router, "r0", x + "1/30", computer.ns(), "eth0", x + "2/30");
  p2p::testing::link(router, "r1", x + "5/30", machine.ns(), "eth0", x + "6/30");
  p2p::testing::link(machine.ns(), "lan0", "fd77:1::1/64 nodad", lan, "eth0", "fd77:1::2/64 nodad");
  p2p::testing::link(machine.ns(), "up0", "2a0f:1::1/64 nodad", isp, "down0", "2a0f:1::2/64 nodad");
  p2p::testing::link(isp, "up1", "2a0f:2::1/64 nodad", inet, "eth0", "2a0f:2::2/64 nodad");
  computer.ns().sh("ip route add default via " + x + "1");
  machine.ns().sh("ip route add default via " + x + "5 && ip -6 route add default via 2a0f:1::2");
  machine.ns().sh("ip addr add 20.77.1.1/24 dev up0 && ip route add 20.77.2.0/24 via 20.77.1.2");
  isp.sh("ip addr add 20.77.1.2/24 dev down0 && ip addr add 20.77.2.1/24 dev up1");
  isp.sh("sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv4.ip_forward=1");
  inet.sh("ip addr add 20.77.2.2/24 dev eth0 && ip route add default via 20.77.2.1");
  inet.sh("ip -6 route add default via 2a0f:2::1");
  TempDir pages;
  std::ofstream(pages / "page") << "a page";
  auto lan_web = web_server(lan, pages.path(), 8080);
  auto lan_other = web_server(lan, pages.path(), 9090);
  auto inet_web = web_server(inet, pages.path(), 8000);
  ASSERT_TRUE(computer.start()) << computer.log();
  ASSERT_TRUE(machine.start()) << machine.log();
  auto curl = [&](const std::string& url) { return computer.in_ns("curl -s -m 10 " + url); };

  InNamespace in_router(router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    WorldOptions options = world_at(x + "1");
    options.relay = true;
    options.relay_address = x + "1";
    World n(ex, options);
    co_await n.ready();
    Office o = co_await office(n);
    const WorldDevice nas_device = o.nas;
    offer(o.nas, true);
    auto nas = co_await serve_machine_in(std::move(o.nas), machine);
    ComputerService service;
    auto joined = co_await start_and_join(n, computer, service);
    END_UNLESS(joined, "not joined");
    auto ready = co_await status_when(service.client, [](const mesh::ServiceStatus& s) { return s.ready; });
    END_UNLESS(ready && ready->ready,
               (ready ? ready->problem.value_or("-") + " / " + ::testing::PrintToString(ready->problems) : "")
                   << service.program->err() << computer.log());
    const std::string unrouted = settled_snapshot(computer);
    auto asked = co_await mesh::ask_trust(o.alice.client,
                                          subnet_version(n, o.alice, nas_device, "laptop-network", true, 8080));
    END_UNLESS(asked && std::holds_alternative<proto::trust_answer::Done>(*asked), "the rules were not signed");

    // The subnet: routed into the tunnel once quorvel-net set it up.
    std::optional<ip::service_answer::SubnetsState> subnets;
    const bool routed = co_await until([&]() -> Task<bool> {
      auto answer = co_await mesh::ask_service_subnets(service.client, ip::service_request::GetSubnets{});
      if (answer && *answer) subnets = **answer;
      co_return subnets && subnets->subnets && subnets->entries.size() == 1 && !subnets->entries[0].first;
    });
    END_UNLESS(routed, shown(subnets) << computer.log() << service.program->err());
    EXPECT_EQ(subnets->entries[0].subnet.to_string(), subnet_text);
    EXPECT_EQ(subnets->entries[0].text, "nas");
    EXPECT_NE(computer.in_ns("ip -6 route show " + subnet_text).find("dev quorvel0"), std::string::npos);
    const std::string page = co_await run_blocking([&] { return curl("http://[fd77:1::2]:8080/page"); });
    EXPECT_EQ(page, "a page") << service.program->err() << nas->err();
    // Another port of the subnet's host: no rule names it.
    const std::string other = co_await run_blocking([&] { return curl("http://[fd77:1::2]:9090/page"); });
    EXPECT_EQ(other, "");
    // Without an exit the internet is out of reach: the computer has no route there.
    for (const std::string url : {"http://[2a0f:2::2]:8000/page", "http://20.77.2.2:8000/page"}) {
      const std::string before = co_await run_blocking([&] { return curl(url); });
      EXPECT_EQ(before, "") << url;
    }

    // The exit: internet traffic goes into the tunnel, the relay stays outside.
    auto chosen = co_await mesh::set_service_exit(service.client, "nas");
    END_UNLESS(chosen && *chosen, (chosen ? "no answer" : chosen.error().text()));
    std::optional<ip::service_answer::ExitState> exit;
    auto exit_when = [&](auto done) -> Task<bool> {
      co_return co_await until([&]() -> Task<bool> {
        auto answer = co_await mesh::ask_service_exit(service.client, ip::service_request::GetExit{});
        if (answer && *answer) exit = **answer;
        co_return exit && done(*exit);
      });
    };
    const bool through = co_await exit_when([](const ip::service_answer::ExitState& e) {
      return e.fifth && e.sixth && e.fourth == std::optional<std::string>("nas");
    });
    END_UNLESS(through, shown(exit) << service.program->err() << computer.log());
    EXPECT_EQ(exit->exit, "nas");
    EXPECT_EQ(exit->texts, std::vector<std::string>{"nas"});
    EXPECT_EQ(exit->seventh, std::nullopt);
    for (const std::string url : {"http://[2a0f:2::2]:8000/page", "http://20.77.2.2:8000/page"}) {
      const std::string outside = co_await run_blocking([&] { return curl(url); });
      if (outside == "a page") continue;
      // Seen once on a fresh computer only: say which side dropped it.
      const std::string again = co_await run_blocking([&] {
        return computer.in_ns("curl -sS -m 10 -o /dev/null -w 'status %{http_code} after %{time_total} s' " + url);
      });
      ADD_FAILURE() << url << " gave \"" << outside << "\"; asked again: " << again << "\ncomputer:\n"
                    << computer.in_ns("ip -6 route show table all") << computer.in_ns("ip -6 rule")
                    << "exit machine:\n" << machine.in_ns("ip -6 route") << machine.in_ns("ip -6 neigh")
                    << machine.in_ns("ip -6 addr") << "\n" << service.program->err() << nas->err()
                    << "\nthe computer's quorvel-net (each change of its exit routes):\n" << computer.log();
    }
    EXPECT_NE(computer.in_ns("ip -6 route get 2a0f:2::2").find("dev quorvel0"), std::string::npos);
    EXPECT_NE(computer.in_ns("ip -4 route get 20.77.2.2").find("dev quorvel0"), std::string::npos);
    // Kept outside: the relay, and the exit machine's own address.
    for (const std::string& kept : {x + "1", x + "6"}) {
      EXPECT_NE(computer.in_ns("ip -4 route get " + kept).find("dev eth0"), std::string::npos) << kept;
    }
    const std::string relay_ping = computer.in_ns("ping -c 2 -i 0.2 -W 5 " + x + "1");
    EXPECT_NE(relay_ping.find(" 0% packet loss"), std::string::npos) << relay_ping;
    // The subnet still goes to its machine.
    const std::string again = co_await run_blocking([&] { return curl("http://[fd77:1::2]:8080/page"); });
    EXPECT_EQ(again, "a page");

    // A version of the rules without the subnet's and the exit's grants:
    // the subnet's route goes; the exit is still chosen, so the internet is
    // refused instead of leaving directly.
    std::vector<mesh::rules::SubnetRule> granted;
    const bool withdrawn = co_await next_rules(n, o.alice, [&](mesh::rules::Document& d) {
      granted = std::exchange(d.subnets.rules, {});
      d.exits.rules.clear();
    });
    END_UNLESS(withdrawn, "the version without the grants was not taken");
    const bool unoffered = co_await until([&]() -> Task<bool> {
      co_return computer.in_ns("ip -6 route show " + subnet_text).find("quorvel0") == std::string::npos;
    });
    EXPECT_TRUE(unoffered) << computer.in_ns("ip -6 route") << computer.log();
    const bool no_exit = co_await exit_when([](const ip::service_answer::ExitState& e) { return !e.fourth; });
    EXPECT_TRUE(no_exit) << shown(exit);
    for (const std::string url : {"http://[fd77:1::2]:8080/page", "http://[2a0f:2::2]:8000/page",
                                  "http://20.77.2.2:8000/page"}) {
      const std::string refused = co_await run_blocking([&] { return curl(url); });
      EXPECT_EQ(refused, "") << url;
    }
    EXPECT_NE(computer.in_ns("ip -4 route get 20.77.2.2").find("dev quorvel0"), std::string::npos);

    // Turning the exit off leaves the computer as it was before the rules
    // gave it routes.
    auto off = co_await mesh::set_service_exit(service.client, "off");
    END_UNLESS(off && *off, "the exit stays");
    const bool released =
        co_await exit_when([](const ip::service_answer::ExitState& e) { return !e.fifth && !e.sixth; });
    END_UNLESS(released, shown(exit) << computer.log());
    const bool restored = co_await until([&]() -> Task<bool> { co_return computer.snapshot() == unrouted; });
    EXPECT_TRUE(restored) << "before:\n" << unrouted << "\nnow:\n" << computer.snapshot();
    EXPECT_EQ(computer.in_ns("nft list tables").find(std::string(net::kill_switch_table)), std::string::npos);

    // The subnet granted again, then the service's end takes its route with it.
    const bool regranted =
        co_await next_rules(n, o.alice, [&](mesh::rules::Document& d) { d.subnets.rules = granted; });
    END_UNLESS(regranted, "the version with the subnet again was not taken");
    const bool rerouted = co_await until([&]() -> Task<bool> {
      co_return computer.in_ns("ip -6 route show " + subnet_text).find("quorvel0") != std::string::npos;
    });
    END_UNLESS(rerouted, computer.in_ns("ip -6 route") << computer.log());
    service.program->signal(SIGTERM);
    EXPECT_EQ(service.program->wait(), 0) << service.program->err();
    const bool gone = co_await until([&]() -> Task<bool> {
      co_return computer.in_ns("ip -6 route show " + subnet_text).find("quorvel0") == std::string::npos;
    });
    EXPECT_TRUE(gone) << computer.in_ns("ip -6 route");
    nas->signal(SIGTERM);
    EXPECT_EQ(nas->wait(), 0) << nas->err();
    co_await n.stop();
  });
}

// Two machines offer the subnet; the first has no route into it and
// answers "network unreachable": the computer's program never hears that,
// and its next try goes to the other machine. Needs root.
//
//   router   the world (control plane at x.1), forwarding
//   pc       quorvel-network and quorvel-net; eth0 x.2
//   nas      quorveld run and quorvel-net; eth0 x.6, no IPv6 route at all
//   box      quorveld run and quorvel-net; eth0 x.10; lan0 fd77:1::1
//   lan      fd77:1::2, a web server on 8080
TEST(ComputerRoutes, AnAddressOneMachineCannotReachMovesToAnotherMachineOfTheSubnet) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  const std::string x = own_prefix();
  p2p::testing::Netns router("router");
  router.forward();
  net::testing::HelperWorld computer("pc");
  net::testing::HelperWorld far("nas");
  net::testing::HelperWorld near("box");
  p2p::testing::Netns lan("lan");
  p2p::testing::link(router, "r0", x + "1/30", computer.ns(), "eth0", x + "2/30");
  p2p::testing::link(router, "r1", x + "5/30", far.ns(), "eth0", x + "6/30");
  p2p::testing::link(router, "r2", x + "9/30", near.ns(), "eth0", x + "10/30");
  p2p::testing::link(near.ns(), "lan0", "fd77:1::1/64 nodad", lan, "eth0", "fd77:1::2/64 nodad");
  computer.ns().sh("ip route add default via " + x + "1");
  far.ns().sh("ip route add default via " + x + "5");
  near.ns().sh("ip route add default via " + x + "9");
  TempDir pages;
  std::ofstream(pages / "page") << "a page";
  auto lan_web = web_server(lan, pages.path(), 8080);
  ASSERT_TRUE(computer.start()) << computer.log();
  ASSERT_TRUE(far.start()) << far.log();
  ASSERT_TRUE(near.start()) << near.log();
  auto curl = [&](const std::string& url) { return computer.in_ns("curl -s -m 10 " + url); };
  const std::string url = "http://[fd77:1::2]:8080/page";

  InNamespace in_router(router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, world_at(x + "1"));
    co_await n.ready();
    Office o = co_await office(n);
    WorldDevice box_device = co_await n.join_machine("box");
    const WorldDevice nas_device = o.nas;
    const proto::EndpointId box_id = box_device.id();
    offer(o.nas, false);
    offer(box_device, false);
    auto nas = co_await serve_machine_in(std::move(o.nas), far);
    auto box = co_await serve_machine_in(std::move(box_device), near);
    ComputerService service;
    auto joined = co_await start_and_join(n, computer, service);
    END_UNLESS(joined, "not joined");
    auto ready = co_await status_when(service.client, [](const mesh::ServiceStatus& s) { return s.ready; });
    END_UNLESS(ready && ready->ready, service.program->err() << computer.log());
    auto asked = co_await mesh::ask_trust(o.alice.client,
                                          subnet_version(n, o.alice, nas_device, "laptop-network", false, 8080));
    END_UNLESS(asked && std::holds_alternative<proto::trust_answer::Done>(*asked), "the rules were not signed");
    std::optional<ip::service_answer::SubnetsState> subnets;
    auto routed_by = [&](const std::string& text) -> Task<bool> {
      co_return co_await until([&]() -> Task<bool> {
        auto answer = co_await mesh::ask_service_subnets(service.client, ip::service_request::GetSubnets{});
        if (answer && *answer) subnets = **answer;
        co_return subnets && subnets->entries.size() == 1 && !subnets->entries[0].first &&
            subnets->entries[0].text == text;
      });
    };
    const bool by_nas = co_await routed_by("nas");
    END_UNLESS(by_nas, shown(subnets) << computer.log() << service.program->err());
    // The subnet's only machine: its answer reaches the program.
    const std::string alone = co_await run_blocking([&] { return computer.in_ns("curl -sS -m 10 " + url + " 2>&1"); });
    EXPECT_EQ(alone.find("a page"), std::string::npos) << alone;

    // box offers the subnet too, after nas.
    const bool approved = co_await next_rules(n, o.alice, [&](mesh::rules::Document& d) {
      mesh::rules::Approval second;
      second.id = mesh::rules::take_number(d);
      second.machine = box_id;
      second.subnet = must(proto::Subnet::parse(test_subnet));
      d.subnets.approved.push_back(second);
    });
    END_UNLESS(approved, "the version with box was not taken");
    const auto with_box = co_await map_holding(n, service, box_id);
    END_UNLESS(with_box, "box is not in the computer's map");
    // The engine may take a moment to route through box as well; until then
    // nas's answer reaches the program. Without the move, every try fails.
    const bool moved = co_await until([&]() -> Task<bool> {
      const std::string page = co_await run_blocking([&] { return curl(url); });
      co_return page == "a page";
    });
    EXPECT_TRUE(moved) << service.program->err() << box->err();
    // The mark holds: the next conversation goes to box at once.
    const std::string again = co_await run_blocking([&] { return curl(url); });
    EXPECT_EQ(again, "a page");

    service.program->signal(SIGTERM);
    EXPECT_EQ(service.program->wait(), 0) << service.program->err();
    for (auto* machine : {&nas, &box}) {
      (*machine)->signal(SIGTERM);
      EXPECT_EQ((*machine)->wait(), 0) << (*machine)->err();
    }
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::network
