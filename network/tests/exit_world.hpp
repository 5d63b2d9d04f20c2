#pragma once
// The computer's internet traffic through its exit nas: quorveld in a
// namespace of its own offers to be an exit, the first signed rules let the
// computer's network service use it, and the service chooses it; both sit
// behind a router that holds the world's control plane and relay and leads
// on to a host of the internet. With the ways that nas stops and comes back.
// Needs root.

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/world/subnet_rules.hpp"
#include "mesh/control/trust_client.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network::testing {

inline const std::string internet_url = "http://" + std::string(RoutedPair::internet_host) + ":8000/";
// What the service tells of an exit that owes it answers, and what its log
// says when the link to the exit ends for the silence.
inline const std::string exit_silent_text = "the exit does not answer now; internet traffic stops until it does";
inline const std::string link_ended_text = "disconnected: it does not answer";

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// How many times `text` stands in `in`.
inline std::size_t count_of(const std::string& text, const std::string& in) {
  std::size_t count = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++count;
  return count;
}

// A program of the computer's that keeps asking the internet host, a few
// times a second, until it is stopped.
inline std::unique_ptr<Program> ask_the_internet(const ComputerService& service, const RoutedPair& pair) {
  return std::make_unique<Program>(
      service.dir.path(),
      std::vector<std::string>{"netns", "exec", pair.computer.ns().name(), "sh", "-c",
                               "while :; do curl -s -m 1 -o /dev/null " + internet_url + "; sleep 0.1; done"},
      std::map<std::string, std::string>{}, "/usr/sbin/ip");
}

struct ExitWorld {
  RoutedPair& pair;
  ComputerService service;
  std::filesystem::path nas_state;
  std::unique_ptr<Program> nas;

  std::string through_nas() const { return "hello from the internet, you are " + pair.b + "2\n"; }
  std::string fetched() const { return pair.computer.in_ns("curl -s -m 3 " + internet_url); }
  Task<std::optional<ip::service_answer::ExitState>> exit_state() {
    auto asked = co_await mesh::ask_service_exit(service.client, ip::service_request::GetExit{});
    if (!asked || !*asked) co_return std::nullopt;
    co_return **asked;
  }
  // Traffic leaves through nas, and the service says so. Asked only once
  // quorvel-net routes through the exit: a fetch while nas is chosen but not
  // yet routed to goes out beside it, as it may before the exit is in place,
  // and would count as leaked.
  Task<bool> leaving_through_nas(Duration limit = std::chrono::seconds(60)) {
    co_return co_await within(limit, [&]() -> Task<bool> {
      auto e = co_await exit_state();
      co_return e && e->fourth == std::optional<std::string>("nas") && e->fifth && fetched() == through_nas();
    });
  }
  std::string log() const { return service.program->err() + (nas ? nas->err() : "") + pair.computer.log(); }
  // The service and nas asked to end as their units ask them; both end well.
  void stop() {
    service.program->signal(SIGTERM);
    EXPECT_EQ(service.program->wait(), 0) << service.program->err();
    nas->signal(SIGTERM);
    EXPECT_EQ(nas->wait(), 0) << nas->err();
  }
};

// nas offers to be an exit, the first signed rules (alice's) let the
// computer's service use it, the service joined, is ready, chose nas, and
// the computer reaches the internet through it.
inline Task<bool> through_nas(World& n, Office& o, ExitWorld& w) {
  const WorldDevice nas_device = o.nas;
  std::ofstream(o.nas.state / "exit_offer") << "# this machine offers to be an exit\n";
  w.nas_state = o.nas.state;
  w.nas = co_await serve_machine_in(std::move(o.nas), w.pair.machine);
  if (!co_await start_and_join(n, w.pair.computer, w.service)) co_return false;
  auto ready = co_await status_when(w.service.client, [](const mesh::ServiceStatus& s) { return s.ready; });
  if (!ready || !ready->ready) {
    ADD_FAILURE() << "the service is not ready\n" << w.log();
    co_return false;
  }
  auto asked =
      co_await mesh::ask_trust(o.alice.client, subnet_version(n, o.alice, nas_device, "laptop-network", true, 8080));
  if (!asked || !std::holds_alternative<proto::trust_answer::Done>(*asked)) {
    ADD_FAILURE() << "the rules were not signed";
    co_return false;
  }
  auto chosen = co_await mesh::set_service_exit(w.service.client, "nas");
  if (!chosen || !*chosen) {
    ADD_FAILURE() << "nas was not chosen: " << (chosen ? "no answer" : chosen.error().text());
    co_return false;
  }
  if (!co_await w.leaving_through_nas()) {
    ADD_FAILURE() << "the internet is not reached through nas\n" << w.log();
    co_return false;
  }
  co_return true;
}

// quorvel-net stopped for good as `systemctl stop quorvel-net` stops it:
// SIGTERM, then the unit's restore (ExecStopPost, told a clean end), which
// keeps the kill switch. Whether both went well.
inline bool stop_as_its_unit_does(net::testing::HelperWorld& computer) {
  const int status = computer.stop();
  const auto restored =
      computer.command("restore --state-dir '" + computer.state().string() + "'",
                       {{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "0"}});
  if (restored.status != 0) ADD_FAILURE() << restored.err;
  return status == 0 && restored.status == 0;
}

// One way nas stops, and its way back.
struct ExitStop {
  const char* what;
  std::function<void()> stop, start;
  // Nothing ends the computer's link at once: only the silence tells.
  bool silent;
};

// Its daemon killed, its link down, its daemon stopped: nas is served by
// `daemon` from its state folder in the namespace of `pair.machine`.
inline std::vector<ExitStop> exit_stops(RoutedPair& pair, std::unique_ptr<Program>& daemon,
                                        std::filesystem::path state) {
  auto again = [&pair, &daemon, state] { daemon = machine_program(state, pair.machine); };
  auto link = [&pair](const std::string& to) { pair.machine.ns().sh("ip link set eth0 " + to); };
  return {
      {"its daemon killed", [&daemon] { daemon->signal(SIGKILL), daemon->wait(); }, again, true},
      {"its link down", [link] { link("down"); },
       [link, &pair] { link("up && ip route replace default via " + pair.b + "1"); }, true},
      {"its daemon stopped", [&daemon] { daemon->signal(SIGTERM), daemon->wait(); }, again, false},
  };
}

}  // namespace quorvel::network::testing
