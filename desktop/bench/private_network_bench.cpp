// From the click on the private-network switch to the first answered ping
// of the machine nas. This computer's real quorvel-network and quorvel-net
// run in a namespace of their own, nas is served by quorveld in another,
// a router's namespace between them holds the test world's control plane
// (as the desktop tests of the private network run them). The person's app
// is the one the window runs, driven frame by frame without a screen (its
// logic and drawing commands, no pixels), on the Network page with the
// switch.
//
// The service runs and is in no network, and the person decided before, so
// that the app leaves the switch off. Each round starts a ping of nas's
// private IPv4 address every 10 ms (its lines written as they come) and
// clicks the switch on; the time runs from the click to the first answer
// the ping prints. The first round is a new user's: the app gives the
// service a ticket, the service joins, makes the tunnel and its routes and
// links to nas for the first time. Every later round first turns the
// network off with the switch (not timed).
//
// Counters: first_ping_ms (the first round; goal < 2000), again_ms and
// slowest_again_ms (the mean and the slowest of the later rounds), toast_ms (when the app said "Programs on this
// computer can use your network", to the frame); the round trip of a ping through the network once it is on
// (private_rtt_ms) against the same ping over the plain veth pairs and the router between the same two namespaces
// (veth_rtt_ms), and private / veth. Needs root and ping.
//
//   bench_private_network_bench

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/bench/smoke.hpp"
#include "control/store/rules.hpp"
#include "crypto/device_key.hpp"
#include "desktop/privnet/private_network.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/state/settings.hpp"
#include "mesh/names/map_follower.hpp"
#include "network/tests/tunnel_world.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using network::testing::ComputerService;
using network::testing::RoutedPair;
using Steady = std::chrono::steady_clock;

constexpr std::string_view switch_label = "Let all programs on this computer use my network";

bool has_toast(const desktop::AppState& state, std::string_view text) {
  return std::any_of(state.toasts.begin(), state.toasts.end(), [&](const auto& toast) { return toast.text == text; });
}

// The mean round trip (ms) of 20 pings from the computer to `to`, 10 ms
// apart; negative when they were not all answered.
double mean_rtt_ms(const net::testing::HelperWorld& computer, const std::string& to) {
  const std::string out = computer.in_ns("ping -n -q -c 20 -i 0.01 -W 1 " + to);
  std::smatch m;
  if (out.find(" 0% packet loss") == std::string::npos ||
      !std::regex_search(out, m, std::regex("= [0-9.]+/([0-9.]+)/")))
    return -1;
  return std::stod(m[1]);
}

// The Unix time (s) of the first answer a `ping -D` printed, if any.
std::optional<double> first_answer_at(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\\[([0-9.]+)\\] [0-9]+ bytes from"))) return std::nullopt;
  return std::stod(m[1]);
}

double unix_now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// nas's private IPv4 address in the first map the control plane sends `device`.
Task<std::string> nas_address(const quorvel::testing::WorldDevice& device, proto::Bytes32 network,
                              proto::EndpointId nas) {
  const mesh::names::Link link{device.client, network};
  auto follower = quorvel::testing::must(co_await mesh::names::open_map_follower(link, 30s, false));
  for (;;) {
    auto map = quorvel::testing::must(co_await follower.next());
    const proto::Peer* peer = network::testing::peer_in(map, nas);
    if (peer && peer->v4) co_return peer->v4->to_string();
  }
}

struct Round {
  double first_ping_ms = -1, toast_ms = -1;
};

// The switch clicked while the app frames; frames until `done` or a minute.
template <class F>
bool click_switch_until(desktop::testing::TestApp& t, F done) {
  if (!t.frames_until([&] { return t.ui.shows(std::string(switch_label)); }) ||
      !t.ui.click_on(*t.app, std::string(switch_label)))
    return false;
  return t.frames_until(done, 60s);
}

void first_ping_after_switch(benchmark::State& state) {
  if (!p2p::testing::is_root()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  RoutedPair pair;
  if (!pair.start()) {
    state.SkipWithError("quorvel-net does not serve");
    return;
  }
  p2p::testing::InNamespace in_router(pair.router);
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world(runtime.io().get_executor(), network::testing::world_at(pair.a + "1"));
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Member);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  auto nas = runtime.block_on(world.join_machine("nas"));
  const auto nas_id = nas.id();
  {
    // Only a rule for ports lets carol's devices reach the machine.
    auto locked = world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             quorvel::testing::must(proto::parse_port_ranges("1-65535"))};
    if (!store::store_add_port_rule(locked, world.network, rule)) throw std::runtime_error("no rule for nas");
  }
  // nas's private IPv4 address, as the network's map shows it to carol's device.
  const std::string v4 = runtime.block_on(nas_address(desk, world.net, nas_id));
  auto daemon = runtime.block_on(network::testing::serve_machine_in(std::move(nas), pair.machine));
  // This computer's service runs and is in no network yet.
  ComputerService service;
  if (!runtime.block_on(network::testing::start_service(pair.computer, service)))
    throw std::runtime_error("the network service does not answer");
  if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
    throw std::runtime_error("could not write the app's key");
  runtime.block_on(desk.endpoint->close());
  // The person decided on this network before: the app leaves the switch to
  // them instead of turning the private network on by itself.
  auto prefs = desktop::load_prefs_file(desk.state);
  prefs.private_network = world.network;
  if (!desktop::save_prefs(prefs, desk.state)) throw std::runtime_error("could not save the app's preferences");
  desktop::ServicePlaces places;
  places.service = service.client;
  places.helper_pipe = (service.dir / "no-helper").string();
  places.unit_files = {service.dir / "no-unit"};
  p2p::EndpointOptions every_address;
  every_address.port_mapper = [](std::uint16_t) { return std::unique_ptr<p2p::PortMapping>{}; };
  desktop::testing::AppOptions app_options;
  app_options.endpoint = every_address;
  app_options.service = places;
  auto t = std::make_unique<desktop::testing::TestApp>(app_options, desk.state);
  auto& net = t->app->private_network;
  const auto on = [&] { return net.status() && net.status()->on && net.switching == desktop::Switching::idle; };
  const auto off = [&] { return net.status() && !net.status()->on && net.switching == desktop::Switching::idle; };
  t->app->state.events.push_back(desktop::app_event::OpenPage{desktop::Page::network});
  // The switch takes a click once the link knows this device.
  const bool ready = t->frames_until(
      [&] {
        return t->app->state.link.state.status == desktop::LinkStatus::connected && t->app->state.link.me && off() &&
               t->ui.shows(std::string(switch_label));
      },
      60s);
  std::vector<Round> rounds;
  for (auto _ : state) {
    if (!ready || (!rounds.empty() && !click_switch_until(*t, off))) break;
    t->app->state.toasts.clear();
    auto ping = std::make_unique<quorvel::testing::Program>(
        service.dir.path(),
        std::vector<std::string>{"netns", "exec", pair.computer.ns().name(), "stdbuf", "-oL", "ping", "-n", "-D", "-i",
                                 "0.01", "-W", "1", v4},
        std::map<std::string, std::string>{}, "/usr/sbin/ip");
    // Under way once it has printed its first line.
    if (!t->frames_until([&] { return ping->out().find("PING") != std::string::npos; })) break;
    const double clicked_at = unix_now_s();
    const auto clicked = Steady::now();
    if (!t->ui.click_on(*t->app, std::string(switch_label))) break;
    Round r;
    const bool answered = t->frames_until(
        [&] {
          if (r.toast_ms < 0 && has_toast(t->app->state, desktop::turned_on_text))
            r.toast_ms = std::chrono::duration<double, std::milli>(Steady::now() - clicked).count();
          if (auto at = first_answer_at(ping->out()); at && r.first_ping_ms < 0)
            r.first_ping_ms = (*at - clicked_at) * 1000.0;
          return r.first_ping_ms >= 0 && r.toast_ms >= 0 && on();
        },
        60s);
    ping->signal(SIGINT);
    ping->wait();
    if (!answered) break;
    state.SetIterationTime(r.first_ping_ms / 1000.0);
    rounds.push_back(r);
  }
  // The round trips, with the network on.
  const bool all_rounds = rounds.size() == static_cast<std::size_t>(state.iterations());
  const double private_rtt = all_rounds ? mean_rtt_ms(pair.computer, v4) : -1;
  const double veth_rtt = all_rounds ? mean_rtt_ms(pair.computer, pair.b + "2") : -1;
  const std::string problem = net.error.value_or("") + service.program->err();
  t.reset();
  service.program->signal(SIGTERM);
  service.program->wait();
  daemon->signal(SIGTERM);
  daemon->wait();
  runtime.block_on(world.stop());
  if (!all_rounds || private_rtt < 0 || veth_rtt < 0) {
    state.SkipWithError(("the ping of nas was not answered: " + problem).c_str());
    return;
  }
  double warm = 0, toast = 0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    if (i > 0) warm += rounds[i].first_ping_ms;
    toast += rounds[i].toast_ms;
  }
  state.counters["first_ping_ms"] = rounds.front().first_ping_ms;
  state.counters["again_ms"] = rounds.size() > 1 ? warm / static_cast<double>(rounds.size() - 1) : 0;
  state.counters["slowest_again_ms"] =
      rounds.size() > 1
          ? std::max_element(rounds.begin() + 1, rounds.end(),
                             [](const Round& a, const Round& b) { return a.first_ping_ms < b.first_ping_ms; })
                ->first_ping_ms
          : 0;
  state.counters["toast_ms"] = toast / static_cast<double>(rounds.size());
  state.counters["private_rtt_ms"] = private_rtt;
  state.counters["veth_rtt_ms"] = veth_rtt;
  state.counters["rtt_ratio"] = private_rtt / veth_rtt;
}

BENCHMARK(first_ping_after_switch)->Iterations(quorvel::bench::smoke_or(5, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
