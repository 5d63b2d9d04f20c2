// The People and Access pages with a large network, drawn frame by frame
// without a screen: the ms the page's own routine takes per frame (its
// layout and drawing commands, not the rendering), with
//
//   people_page    1,000 people with 3 devices each (goal < 8)
//   access_grid    the Access page of 1,000 machines and 1,000 people, with
//                  one rule for everybody and one per person (goal < 8)
//   access_behind  the same, with 1,000 approved networks behind machines
//                  and a rule for a port of each (goal < 8)
//
//   bench_people_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <fmt/format.h>

#include "base/bench/smoke.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/ui/draw.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

using desktop::testing::PageOnly;

// Writes the network straight into the app's state. Old members are cleared first, then each
// person's devices are added, then the machines, so 1,000 people with one device each and 1,000
// machines make 2,000 members. The same user list feeds both the People page and the access rules.
void fill_network(desktop::DesktopApp& app, int people, int devices_each, int machines) {
  std::vector<proto::User> users;
  auto& members = app.state.link.members;
  members.clear();
  for (int i = 0; i < people; ++i) {
    const auto email = fmt::format("person-{}@example.com", i);
    users.push_back({email, fmt::format("Person {}", i), proto::Role::Member, 3, 0});
    for (int k = 0; k < devices_each; ++k) {
      proto::Device d;
      d.name = fmt::format("laptop-{}-{}", i, k);
      d.kind = proto::DeviceKind::Client;
      // Device 0 keeps the bare name, so person 7 has laptop-7, laptop-7-network and laptop-7-cli.
      // A fourth device would repeat the bare name.
      d.info = {fmt::format("laptop-{}", i) + (k == 1 ? "-network" : k == 2 ? "-cli" : ""), "linux", "x86_64", "0.5.0"};
      // Only each person's first device is online.
      d.online = k == 0;
      d.user = email;
      members.push_back(std::move(d));
    }
  }
  for (int m = 0; m < machines; ++m) {
    proto::Device d;
    d.name = fmt::format("machine-{}", m);
    d.kind = proto::DeviceKind::Agent;
    d.tags = {m % 2 ? "odd" : "even"};
    members.push_back(std::move(d));
  }
  proto::Device me;
  me.role = proto::Role::Admin;
  me.kind = proto::DeviceKind::Client;
  app.state.link.me = me;
  // Copied, not moved: the rules and the port-rule loop below still read users.
  app.people.people.value = users;
  desktop::AccessRules rules;
  rules.people = users;
  // Covers the machines tagged even, such as machine-0 and machine-2: 500 of 1,000. It takes id 1,
  // and the port rules count from 2, so no id repeats.
  rules.rules.push_back({1,
                         {proto::selector::Role{proto::Role::Member}, proto::selector::Tag{"even"},
                          proto::Permissions{proto::Permissions::shell}}});
  std::vector<proto::PortRule> ports;
  // The max keeps the modulo from dividing by zero when there are no machines; every rule then
  // names machine-0.
  for (int i = 0; i < people; ++i)
    ports.push_back({static_cast<std::uint64_t>(i + 2),
                     {proto::selector::User{users[static_cast<std::size_t>(i)].email},
                      proto::selector::Device{fmt::format("machine-{}", i % std::max(machines, 1))},
                      proto::Ports{{{5432, 5432}}}}});
  app.access.rules.value = std::move(rules);
  app.access.port_rules.value = std::move(ports);
}

// The result is the page_ms_per_frame counter, averaged from the samples in only.ms. The
// benchmark's own time covers the whole frame call instead.
void run_page(benchmark::State& state, void (*page)(desktop::DesktopApp&, desktop::UiContext&), int people,
              int devices_each, int machines, const std::function<void(desktop::DesktopApp&)>& more = {}) {
  desktop::testing::TestApp t;
  fill_network(*t.app, people, devices_each, machines);
  // Runs after the fill, so it can add to a complete network. The test matters because calling an
  // empty std::function throws.
  if (more) more(*t.app);
  PageOnly only(*t.app, page);
  for (int i = 0; i < 10; ++i) t.ui.frame(only);
  // Drops the samples of the ten warm-up frames, so the mean covers only the frames of the timed
  // loop.
  only.ms.clear();
  for (auto _ : state) t.ui.frame(only);
  double sum = 0;
  for (double x : only.ms) sum += x;
  state.counters["page_ms_per_frame"] = only.ms.empty() ? 0 : sum / static_cast<double>(only.ms.size());
}

void people_page(benchmark::State& state) { run_page(state, desktop::people_page, 1000, 3, 0); }
BENCHMARK(people_page)->Iterations(quorvel::bench::smoke_or(100, 5))->Unit(benchmark::kMillisecond);

void access_grid(benchmark::State& state) { run_page(state, desktop::access_page, 1000, 1, 1000); }
BENCHMARK(access_grid)->Iterations(quorvel::bench::smoke_or(30, 3))->Unit(benchmark::kMillisecond);

void access_behind(benchmark::State& state) {
  mesh::names::SubnetView view;
  view.signed_rules = true;
  for (int m = 0; m < 1000; ++m) {
    const auto subnet = proto::Subnet::parse(fmt::format("10.{}.{}.0/24", m / 250, m % 250));
    view.approved.push_back({static_cast<std::uint64_t>(m + 1), {}, *subnet});
    view.rules.push_back(
        {static_cast<std::uint64_t>(m + 1),
         {proto::selector::User{fmt::format("person-{}@example.com", m)}, *subnet, proto::Ports{{{443, 443}}}}});
  }
  // The view is moved out, which works because run_page calls this once, before the first frame.
  run_page(state, desktop::access_page, 1000, 1, 1000,
           [&](desktop::DesktopApp& app) { app.access.subnets.value = std::move(view); });
}
BENCHMARK(access_behind)->Iterations(quorvel::bench::smoke_or(30, 3))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
