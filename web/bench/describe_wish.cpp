// Describing a one-rule wish on networks of growing size: the comparison of
// access before and after visits every ordered pair of devices.

#include <benchmark/benchmark.h>

#include "web/wish_view.hpp"

namespace {

using namespace quorvel;
namespace rules = mesh::rules;

// Needs at least one device in total, because the first one becomes the draft's author.
rules::Draft network_of(int people_devices, int machines) {
  rules::Draft d;
  d.time_ms = 1'700'000'000'000;
  d.number = 2;
  d.document.people = {{1, proto::Role::Admin}};
  d.directory.people = {{1, "alice@example.com", "Alice", 0}};
  auto add = [&](int n, proto::Place place, std::string name) {
    rules::Member m;
    // Ids must differ: n fills the first two bytes, so 300 becomes 1, 44, and the third byte keeps
    // an app device and a machine with the same n apart. That holds for n up to 65535.
    m.id.fill(0);
    m.id[0] = static_cast<std::uint8_t>(n >> 8);
    m.id[1] = static_cast<std::uint8_t>(n);
    m.id[2] = place == proto::Place::Machine ? 1 : 2;
    m.name = std::move(name);
    m.place = place;
    m.owner = place == proto::Place::Machine ? std::nullopt : std::optional<std::uint32_t>(1);
    m.tags = {n % 2 ? "odd" : "even"};
    m.renewed_ms = d.time_ms;
    d.document.devices.push_back(std::move(m));
  };
  for (int i = 0; i < people_devices; ++i) add(i, proto::Place::App, "app-" + std::to_string(i));
  for (int i = 0; i < machines; ++i) add(i, proto::Place::Machine, "machine-" + std::to_string(i));
  d.by = d.document.devices.front().id;
  d.document.access = {{1, {proto::selector::Tag{"even"}, proto::selector::Any{}, {proto::Permissions::read}}}};
  d.document.ports = {{2, {proto::selector::Any{}, proto::selector::Tag{"odd"}, {{{22, 22}}}}}};
  d.document.next = 10;
  return d;
}

void describe_one_rule(benchmark::State& state) {
  // Runs with 16, 64, 256 and 1024 devices, half of them app devices and half machines.
  const int devices = static_cast<int>(state.range(0));
  // Built outside the timed loop, so that only the describing is measured.
  const auto context = web::make_wish_context(network_of(devices / 2, devices / 2), {});
  const std::vector<proto::WishChange> changes{proto::wish_change::AddRule{"tag:odd", "*", "exec", ""}};
  for (auto _ : state) benchmark::DoNotOptimize(web::describe_wish_for_asking(context, changes));
  // Gives the complexity fit the device count as its N; visiting ordered pairs should show as
  // growth with N squared.
  state.SetComplexityN(devices);
}
BENCHMARK(describe_one_rule)->RangeMultiplier(4)->Range(16, 1024)->Complexity();

}  // namespace

BENCHMARK_MAIN();
