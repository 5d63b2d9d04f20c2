// The Activity page and the Map tab laid out frame by frame without a screen
// (the toolkit's work of a frame, not the drawing of its triangles):
//
//   activity_first_page  ms to build the rows of 100,000 records and lay out
//                        the first page of the list
//   activity_scroll      ms per frame while the list scrolls through them
//   map_frame            ms per frame of the Map with 1,000 machines and
//                        5,000 connections, and the ratio against a frame
//                        of the Map of an empty network; rebuild_frame_ms
//                        for a frame that also rebuilds the live flows
//   activity_export      ms of the CSV export of 100,000 records of the
//                        test world's control plane, fetched page after
//                        page as the Export button does, against sqlite3
//                        -csv of the same rows of its store (the blobs in
//                        hex, one line a row); then the Activity page of an
//                        admin's app on that network: ms from opening it to
//                        the newest record drawn, and per frame while its
//                        list scrolls; and ms of the whole-log check of
//                        the same trail (log_check_ms), fetched and
//                        verified as the Verify log button does
//
//   bench_activity_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/bench/smoke.hpp"
#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/store/audit.hpp"
#include "control/store/sqlite.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "desktop/activity/activity_export.hpp"
#include "desktop/activity/activity_jobs.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/rules/audit_log.hpp"

#include "desktop/activity/activity_record.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/big_map.hpp"
#include "desktop/tests/page_only.hpp"
#include "proto/half.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;

using quorvel::desktop::testing::PageOnly;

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
    page.records = records(quorvel::bench::smoke_or<std::size_t>(100'000, 5'000));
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
  auto frame_ms = [&](int machines, int links) {
    t.app->map_tab = MapTabState{};
    quorvel::desktop::testing::fill_big_map(*t.app, machines, links);
    for (int i = 0; i < 5; ++i) t.ui.frame(only);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) t.ui.frame(only);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 50;
  };
  // A frame that also rebuilds the live flows from the map, as one frame
  // in every half second does.
  auto rebuild_ms = [&] {
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
      t.app->map_tab.last_flows.reset();
      const auto start = std::chrono::steady_clock::now();
      t.ui.frame(only);
      sum += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    return sum / 10;
  };
  double full_ms = 0, empty_ms = 0, rebuilding_ms = 0;
  for (auto _ : state) {
    empty_ms = frame_ms(0, 0);
    full_ms = frame_ms(1000, 5000);
    rebuilding_ms = rebuild_ms();
  }
  state.counters["frame_ms"] = full_ms;
  state.counters["rebuild_frame_ms"] = rebuilding_ms;
  state.counters["empty_frame_ms"] = empty_ms;
  state.counters["ratio"] = full_ms / empty_ms;
}
BENCHMARK(map)->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void activity_export(benchmark::State& state) {
  const std::size_t n = quorvel::bench::smoke_or<std::size_t>(100'000, 5'000);
  quorvel::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  Runtime runtime(RuntimeOptions{2, 4});
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  world.add_person("ann@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("ann@example.com", "desk"));
  {
    // The control plane's own records, signed and chained as it writes them,
    // one a second up to now, in one transaction.
    auto locked = world.server().lock_store();
    auto tx = store::sql::Transaction::begin(locked.db());
    if (!tx) return state.SkipWithError(tx.error().text().c_str());
    const std::uint64_t now = wall_now_ms();
    const auto& key = world.control_endpoint()->secret_key();
    for (std::size_t i = 0; i < n; ++i) {
      auto written = store::store_record_control_audit(
          locked, world.network, std::nullopt, "changed setting " + std::to_string(i), now - (n - i) * 1000, &key);
      if (!written) return state.SkipWithError(written.error().display().c_str());
    }
    if (auto done = tx->commit(); !done) return state.SkipWithError(done.error().text().c_str());
  }
  double export_ms = 0, fetch_ms = 0, sqlite_ms = 0, log_check_ms = 0;
  std::uint64_t log_checked = 0;
  std::size_t exported = 0, listed = 0;
  const auto listing = home.path() / "sqlite.csv";
  const std::string command =
      "sqlite3 -csv '" + (world.dir() / "control.db").string() +
      "' \"SELECT id, hex(source), source_name, log, seq, time_ms, peer_name, peer_person, hex(record), "
      "hex(sig), hex(hash), chain_ok FROM audit WHERE network = '" +
      world.network + "' ORDER BY time_ms DESC, id DESC\" > '" + listing.string() + "'";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto saved = runtime.block_on(activity_export_job(desk.client, ActivityFilter{}, People{}, Problems{}));
    export_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!saved) return state.SkipWithError(saved.error().text().c_str());
    // The fetch alone: the pages of the log, as the export asks for them.
    start = std::chrono::steady_clock::now();
    auto fetch = mesh::audit_pages_on_one_connection(desk.client);
    auto fetched = runtime.block_on(
        mesh::rules::page_audit_log(fetch, activity_query(ActivityFilter{}, wall_now_ms()), 0, std::nullopt));
    fetch_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fetch = nullptr;  // closes its connection
    if (!fetched) return state.SkipWithError(fetched.error().text().c_str());
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return state.SkipWithError("sqlite3 failed");
    sqlite_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The whole-log check of the same trail, as the Verify log button runs it.
    start = std::chrono::steady_clock::now();
    auto checked = runtime.block_on(check_whole_log(desk.client, world.net, {}, nullptr));
    log_check_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!checked) return state.SkipWithError(checked.error().text().c_str());
    if (!checked->problems.empty()) return state.SkipWithError(checked->problems.front().message.c_str());
    log_checked = checked->checked;
  }
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    if (e.path().filename().string().starts_with("quorvel-activity-")) exported = lines_of(e.path()) - 1;
  listed = lines_of(listing);
  state.counters["records"] = static_cast<double>(exported);
  state.counters["sqlite_rows"] = static_cast<double>(listed);
  state.counters["export_ms"] = export_ms;
  state.counters["fetch_ms"] = fetch_ms;
  state.counters["sqlite3_ms"] = sqlite_ms;
  state.counters["ratio"] = export_ms / sqlite_ms;
  state.counters["log_checked"] = static_cast<double>(log_checked);
  state.counters["log_check_ms"] = log_check_ms;

  // The page itself in an admin's app on the same network: from the click
  // to the newest records drawn, then frames while the list scrolls.
  if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
    return state.SkipWithError("could not write the app's key");
  runtime.block_on(desk.endpoint->close());
  {
    quorvel::desktop::testing::TestApp app({}, desk.state);
    if (!app.frames_until([&] { return app.app->state.link.state.status == LinkStatus::connected; }))
      return state.SkipWithError("the app did not link");
    const auto start = std::chrono::steady_clock::now();
    app.app->state.events.push_back(app_event::OpenPage{Page::activity});
    const std::string newest = "changed setting " + std::to_string(n - 1);
    if (!app.frames_until([&] { return app.ui.shows(newest); }, std::chrono::seconds(60)))
      return state.SkipWithError("the newest record was not drawn");
    state.counters["page_drawn_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto scroll = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      app.ui.move_mouse(900, 500);
      ImGui::GetIO().MouseWheel = -5;
      app.frame();
    }
    state.counters["page_scroll_frame_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - scroll).count() / 200;
    state.counters["page_records"] = static_cast<double>(app.app->activity.records.size());
  }
  runtime.block_on(world.stop());
}
BENCHMARK(activity_export)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
