// The Activity page and the Map tab laid out frame by frame without a screen
// (the toolkit's work of a frame, not the drawing of its triangles):
//
//   activity_first_page  ms to build the rows of 100,000 records and lay out
//                        the first page of the list
//   activity_scroll      ms per frame while the list scrolls through them
//   map_frame            ms per frame of the Map with 1,000 machines and
//                        5,000 connections
//
//   bench_activity_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "desktop/activity/activity_record.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "proto/half.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;

// One page drawn alone in the window, as the central panel draws it.
struct PageOnly final : WindowApp {
  PageOnly(DesktopApp& app, void (*page)(DesktopApp&, UiContext&)) : app(app), page(page) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    page(app, ui);
    ImGui::End();
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float) override {}
  DesktopApp& app;
  void (*page)(DesktopApp&, UiContext&);
};

std::vector<ActivityRecord> records(std::size_t n) {
  std::vector<ActivityRecord> out;
  const std::uint64_t now = wall_now_ms();
  for (std::size_t i = 0; i < n; ++i) {
    ActivityRecord r;
    r.entry.id = n - i;
    r.entry.source = "build-" + std::to_string(i % 50);
    r.entry.chain_ok = true;
    r.entry.signed_.record.seq = n - i;
    r.entry.signed_.record.time_ms = now - i * 9'000;
    r.entry.signed_.record.event =
        proto::audit_event::Exec{{"ls", "-l", "/srv/" + std::to_string(i)}, std::nullopt, proto::outcome::Ok{"exit 0"}};
    const std::time_t secs = static_cast<std::time_t>(r.time_ms() / 1000);
    localtime_r(&secs, &r.local);
    r.person = "ann@example.com";
    r.signature_valid = true;
    out.push_back(std::move(r));
  }
  return out;
}

void activity(benchmark::State& state) {
  quorvel::desktop::testing::TestApp t;
  PageOnly only(*t.app, activity_page);
  auto& page = t.app->activity;
  double first_ms = 0, frames = 0, frame_ms = 0;
  for (auto _ : state) {
    page.records = records(100'000);
    ++page.generation;
    page.next = 1;
    const auto start = std::chrono::steady_clock::now();
    t.ui.frame(only);
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto scroll = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      t.ui.move_mouse(600, 400);
      ImGui::GetIO().MouseWheel = -5;
      t.ui.frame(only);
      ++frames;
    }
    frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - scroll).count() / 200;
  }
  state.counters["first_page_ms"] = first_ms;
  state.counters["scroll_frame_ms"] = frame_ms;
  state.counters["matching"] = static_cast<double>(page.matching);
}
BENCHMARK(activity)->Iterations(1)->Unit(benchmark::kMillisecond);

void map(benchmark::State& state) {
  quorvel::desktop::testing::TestApp t;
  PageOnly only(*t.app, map_tab);
  proto::ConnectionMap m;
  for (int i = 0; i < 1000; ++i) {
    proto::MapDevice d;
    d.id[0] = static_cast<std::uint8_t>(i);
    d.id[1] = static_cast<std::uint8_t>(i >> 8);
    d.name = "m" + std::to_string(i);
    d.online = true;
    d.relays = {"https://relay-" + std::to_string(i % 4) + ".example"};
    m.devices.push_back(d);
  }
  for (int i = 0; i < 5000; ++i) {
    proto::MapConnection c;
    c.connection = static_cast<std::uint64_t>(i);
    c.a = m.devices[static_cast<std::size_t>(i % 1000)].id;
    c.b = proto::other_end::Device{m.devices[static_cast<std::size_t>((i * 7 + 1) % 1000)].id};
    proto::KeptHalf h;
    h.half.way = i % 3 ? proto::Way(proto::way::Direct{}) : proto::Way(proto::way::Relayed{"https://relay-1.example"});
    c.from_a = h;
    m.connections.push_back(c);
  }
  t.app->map_tab.map.value = m;
  double frame_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) t.ui.frame(only);
    frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 50;
  }
  state.counters["frame_ms"] = frame_ms;
}
BENCHMARK(map)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
