// The desktop app on a virtual display with Mesa's software OpenGL
// (llvmpipe), beside a peer X client (xmessage) in the same run:
//
//   first_frame    ms from the start of `quorvel` to its first drawn frame,
//                  and the same for xmessage until its window is mapped
//   idle_cpu       processor ms per second of the app's welcome page left
//                  alone for 5 s (and of xmessage); goal 0
//   machines_page  ms per frame of the Machines page listing 1,000 machines
//                  of a real control server, each frame showing something
//                  new as a person would see it: the list scrolled by the
//                  mouse wheel (down, then back up) and one machine going
//                  online or offline (goal < 8); and of the same page
//                  without machines
//   network_tab    the same for each tab of the Network page
//   page_of_machines  the same for every other page of the side bar (the
//                  Files page choosing a machine); these and the tabs also
//                  against the page without machines (ratio)
//
//   files_page     ms of the app's own work per frame (logic and drawing
//                  commands, no rendering) of the Files page showing a
//                  folder of 10,000 entries, sorted by name and filtered
//
//   bench_desktop_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/server/control_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "crypto/device_key.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/window/window.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/node.hpp"
#include "p2p/router.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::testing::Program;
using quorvel::testing::TempDir;

std::string text_of(const fs::path& path) {
  auto t = read_text_file(path);
  return t ? *t : "";
}

// Processor time of a process in ms (user + system).
double cpu_ms(pid_t pid) {
  std::istringstream in(text_of("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  for (int i = 1; i <= 13 && in >> field; ++i) {
  }
  long utime = 0, stime = 0;
  in >> utime >> stime;
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One virtual display for the whole run; the app drawn in this process
// uses it too.
desktop::testing::Display& display() {
  static desktop::testing::Display d;
  return d;
}

const desktop::testing::Display& use_display() {
  auto& d = display();
  ::setenv("DISPLAY", d.name().c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return d;
}

std::map<std::string, std::string> display_env(const fs::path& home) {
  return {{"DISPLAY", display().name()},        {"HOME", home.string()},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},       {"DBUS_SESSION_BUS_ADDRESS", "\x01unset"},
          {"QUORVEL_DESKTOP_DIR", "\x01unset"}, {"QUORVEL_DEVICE_NAME", "bench"}};
}

std::unique_ptr<Program> start_app(const fs::path& home) {
  return std::make_unique<Program>(home, std::vector<std::string>{"--state-dir", (home / "desktop").string()},
                                   display_env(home), "quorvel");
}

std::unique_ptr<Program> start_peer(const fs::path& home, const std::string& title) {
  return std::make_unique<Program>(home, std::vector<std::string>{"-name", title, "-title", title, "peer"},
                                   display_env(home), "/usr/bin/xmessage");
}

// Whether a window of that name is mapped on the display.
bool window_mapped(const std::string& name) {
  return display().tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", name}).status == 0;
}

// ---- start to first frame ---------------------------------------------------------

double app_first_frame_ms(const fs::path& home) {
  fs::remove_all(home / "desktop");
  const auto start = Clock::now();
  auto app = start_app(home);
  std::smatch m;
  const std::regex line("the first frame was drawn ([0-9.]+) ms after the start");
  double ms = -1;
  while (Clock::now() - start < std::chrono::seconds(60) && app->running()) {
    const auto log = text_of(home / "desktop" / "logs" / "app.log");
    if (std::regex_search(log, m, line)) {
      ms = std::stod(m[1]);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app->stop();
  return ms;
}

double peer_first_map_ms(const fs::path& home, const std::string& title) {
  const auto start = Clock::now();
  auto peer = start_peer(home, title);
  while (Clock::now() - start < std::chrono::seconds(60) && !window_mapped("^" + title + "$"))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  peer->stop();
  return ms;
}

void first_frame(benchmark::State& state) {
  use_display();
  TempDir home;
  double app = 0, peer = 0;
  int runs = 0;
  for (auto _ : state) {
    app += app_first_frame_ms(home.path());
    peer += peer_first_map_ms(home.path(), "peer-" + std::to_string(runs));
    ++runs;
  }
  state.counters["app_ms"] = app / runs;
  state.counters["xmessage_ms"] = peer / runs;
  state.counters["ratio"] = app / peer;
}
BENCHMARK(first_frame)->Iterations(quorvel::bench::smoke_or(3, 1))->Unit(benchmark::kMillisecond);

// ---- idle processor time ------------------------------------------------------------

double idle_cpu_per_second(const Program& program) {
  const double settle_s = quorvel::bench::smoke_or(2.0, 0.5), idle_s = quorvel::bench::smoke_or(5.0, 1.0);
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  const double before = cpu_ms(program.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  return (cpu_ms(program.pid()) - before) / idle_s;
}

void idle_cpu(benchmark::State& state) {
  use_display();
  TempDir home;
  double app = 0, peer = 0;
  for (auto _ : state) {
    auto a = start_app(home.path());
    app = idle_cpu_per_second(*a);
    a->stop();
    auto p = start_peer(home.path(), "idle-peer");
    peer = idle_cpu_per_second(*p);
    p->stop();
  }
  state.counters["app_cpu_ms_per_s"] = app;
  state.counters["xmessage_cpu_ms_per_s"] = peer;
}
BENCHMARK(idle_cpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the Machines page with 1,000 machines -------------------------------------------

const int timed_frames = quorvel::bench::smoke_or(300, 20);
// The machines of the pages' network.
const int many_machines = quorvel::bench::smoke_or(1000, 50);

// A control server with a network of 1,000 machines, and a ticket for an
// admin's app.
struct BenchNetwork {
  BenchNetwork(boost::asio::io_context& io, int machine_count) {
    auto opened = server::open_control_server(dir.path() / "control.db", real_clock());
    if (!opened) throw std::runtime_error(opened.error().display());
    control.emplace(std::move(*opened));
    auto bound = p2p::Endpoint::bind(io.get_executor(), crypto::SecretKey::generate(),
                                     {std::string(server::control_protocol)}, loopback());
    if (!bound) throw std::runtime_error(bound.error().text());
    endpoint = *bound;
    control->inner().endpoint.set(endpoint);
    router = std::make_unique<p2p::Router>(io.get_executor(), endpoint);
    router->add(std::string(server::control_protocol), std::make_shared<server::ControlServer>(*control));
    router->start();
    auto locked = control->lock_store();
    network =
        *store::store_create_network(locked, "bench", store::InitialPolicy::AllowAll, std::nullopt, control->now_ms());
    store::JoinKeySpec machines{proto::DeviceKind::Agent, proto::Role::Member, true, 0, std::nullopt};
    auto key = store::store_create_join_key(locked, network, machines, store::KeyMaker{}, control->now_ms());
    for (int i = 0; i < machine_count; ++i) {
      proto::DeviceInfo info{"machine-" + std::to_string(i), "linux", "x86_64", "0.5.0"};
      (void)store::store_join(locked, key->key, crypto::SecretKey::generate().public_key(), info, control->now_ms());
    }
    store::JoinKeySpec admin{proto::DeviceKind::Client, proto::Role::Admin, false, 3600, std::nullopt};
    auto admin_key = store::store_create_join_key(locked, network, admin, store::KeyMaker{}, control->now_ms());
    proto::JoinTicket t;
    t.control = endpoint->id();
    t.control_addrs.direct = {endpoint->local_addr().text()};
    t.key = admin_key->key;
    ticket = mesh::encode_join_ticket(t);
  }
  static p2p::EndpointOptions loopback() {
    p2p::EndpointOptions o;
    o.bind = p2p::SocketAddr::loopback_v4(0);
    return o;
  }
  TempDir dir;
  std::optional<server::ControlServer> control;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
  std::string ticket;
};

// The app as the window runs it, joined to the bench's network, its
// frames drawn continuously once the 1,000 machines are listed.
class TimedApp final : public desktop::WindowApp {
 public:
  TimedApp(std::unique_ptr<desktop::DesktopApp> app, std::string ticket, std::size_t machines,
           std::vector<double>& frame_ms, double& app_ms, std::vector<desktop::AppEvent> open = {},
           bool changing = false)
      : frame_ms(frame_ms),
        app_ms(app_ms),
        app_(std::move(app)),
        ticket_(std::move(ticket)),
        machines_(machines),
        open_(std::move(open)),
        changing_(changing) {}
  void logic_frame(desktop::UiContext& ui) override {
    if (!joined_) {
      app_->state.events.push_back(desktop::app_event::JoinWithTicket{ticket_});
      joined_ = true;
    }
    const auto now = Clock::now();
    if (listed_ && last_) frame_ms.push_back(std::chrono::duration<double, std::milli>(now - *last_).count());
    last_ = now;
    if (listed_ && changing_) change_what_is_shown();
    app_->logic_frame(ui);
    if (listed_) app_ms += std::chrono::duration<double, std::milli>(Clock::now() - now).count();
    if (!listed_ && app_->state.link.state.status == desktop::LinkStatus::connected &&
        app_->state.machines.size() >= machines_) {
      listed_ = true;
      for (auto& event : open_) app_->state.events.push_back(std::move(event));
    }
    if (frame_ms.size() >= static_cast<std::size_t>(timed_frames)) ui.send(desktop::WindowCommand::close);
    ui.request_repaint();
  }
  void ui_frame(desktop::UiContext& ui) override {
    const auto start = Clock::now();
    app_->ui_frame(ui);
    if (listed_) app_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  void on_exit() override { app_->on_exit(); }
  std::array<float, 4> clear_color() const override { return app_->clear_color(); }
  void rebuild_fonts(float zoom) override { app_->rebuild_fonts(zoom); }

  std::vector<double>& frame_ms;
  // The app's own share of the timed frames: its logic and its drawing
  // commands, without the rendering and the display.
  double& app_ms;

 private:
  std::unique_ptr<desktop::DesktopApp> app_;
  std::string ticket_;
  std::size_t machines_;
  bool joined_ = false;
  bool listed_ = false;
  // The page to time instead of Machines.
  std::vector<desktop::AppEvent> open_;
  // Each timed frame shows something new (change_what_is_shown).
  bool changing_ = false;
  std::optional<Clock::time_point> last_;

  // A machine goes online or offline each frame (the page lists the online
  // ones first, so rows move), and from the first timed frame on the mouse
  // wheel scrolls the list, as a person's would (XTEST through xdotool):
  // down, then back up.
  void change_what_is_shown() {
    auto& machines = app_->state.machines;
    if (machines.empty()) return;
    auto& changed = machines[frame_ms.size() * 7919 % machines.size()];
    changed.online = !changed.online;
    if (wheel_.joinable()) return;
    const ImGuiViewport* view = ImGui::GetMainViewport();
    const auto x = static_cast<int>(view->Pos.x + view->Size.x * 0.6f), y = static_cast<int>(view->Pos.y + view->Size.y * 0.6f);
    const std::string notches = std::to_string(timed_frames / 2);
    wheel_ = std::thread([=] {
      (void)display().tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                                                notches, "--delay", "12", "5", "click", "--repeat", notches, "--delay",
                                                "12", "4"});
    });
  }
  std::thread wheel_;

 public:
  ~TimedApp() override {
    if (wheel_.joinable()) wheel_.join();
  }
};

// The ms of the frames the app draws once the page lists `machines` machines.
struct PageFrames {
  std::vector<double> frame_ms;
  double app_ms_per_frame = 0;
};

// `open`: the events that lead to another page than Machines; `changing`:
// each frame shows something new (TimedApp::change_what_is_shown).
PageFrames frames_of_page(int machines, std::vector<desktop::AppEvent> open = {}, bool changing = false) {
  Runtime runtime(RuntimeOptions{2, 4});
  BenchNetwork net(runtime.io(), machines);
  TempDir home;
  std::vector<double> frame_ms;
  auto key = crypto::load_device_key(home.path() / "desktop");
  auto node =
      runtime.block_on(mesh::node_main(runtime.io().get_executor(), {}, *key, nullptr, BenchNetwork::loopback()));
  desktop::SettingsRecord settings;
  settings.state_dir = home.path() / "desktop";
  desktop::StartState start{
      .io = &runtime.io(), .key = *key, .node = *node, .settings = settings, .open = {}, .page = std::nullopt};
  start.tray = false;
  start.endpoint = BenchNetwork::loopback();
  desktop::WindowOptions options;
  double app_ms = 0;
  auto ran = desktop::run_window(
      options, [&](desktop::CreationContext& context) -> Result<std::unique_ptr<desktop::WindowApp>> {
        auto app = std::make_unique<desktop::DesktopApp>(std::move(start), context.ui);
        return std::unique_ptr<desktop::WindowApp>(std::make_unique<TimedApp>(
            std::move(app), net.ticket, static_cast<std::size_t>(machines), frame_ms, app_ms, std::move(open),
            changing));
      });
  if (!ran) frame_ms.clear();
  runtime.block_on([](p2p::Router& router) -> Task<void> {
    (void)co_await router.shutdown(std::chrono::milliseconds(200));
  }(*net.router));
  std::sort(frame_ms.begin(), frame_ms.end());
  return {frame_ms, frame_ms.empty() ? 0 : app_ms / static_cast<double>(frame_ms.size())};
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The page with 1,000 machines beside the same page empty ("No machines
// yet"): what the rows add to what llvmpipe and the display cost anyway.
void machines_page(benchmark::State& state) {
  use_display();
  PageFrames empty, full;
  for (auto _ : state) {
    empty = frames_of_page(0);
    full = frames_of_page(many_machines, {}, true);
  }
  if (empty.frame_ms.empty() || full.frame_ms.empty()) {
    state.SkipWithError("no frames");
    return;
  }
  const auto& ms = full.frame_ms;
  state.counters["empty_mean_ms"] = mean(empty.frame_ms);
  state.counters["mean_ms"] = mean(ms);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["ratio"] = mean(ms) / mean(empty.frame_ms);
  state.counters["app_ms"] = full.app_ms_per_frame;
  state.counters["empty_app_ms"] = empty.app_ms_per_frame;
}

BENCHMARK(machines_page)->Iterations(1)->Unit(benchmark::kMillisecond);

// The Machines page of a network without machines ("No machines yet"),
// drawn once for the whole run: the peer of every page below, what
// llvmpipe and the display cost anyway.
const PageFrames& empty_page() {
  static const PageFrames empty = frames_of_page(0);
  return empty;
}

// The frame times of a page run as the benchmark's counters, and the mean
// against the empty page's.
void report_page_frames(benchmark::State& state, const PageFrames& full) {
  const auto& empty = empty_page();
  if (full.frame_ms.empty() || empty.frame_ms.empty()) {
    state.SkipWithError("no frames");
    return;
  }
  const auto& ms = full.frame_ms;
  state.counters["mean_ms"] = mean(ms);
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["app_ms"] = full.app_ms_per_frame;
  state.counters["empty_mean_ms"] = mean(empty.frame_ms);
  state.counters["ratio"] = mean(ms) / mean(empty.frame_ms);
}

// Each tab of the Network page in a network of 1,000 machines.
void network_tab(benchmark::State& state, desktop::NetworkTab tab) {
  use_display();
  PageFrames full;
  for (auto _ : state)
    full = frames_of_page(
        many_machines, {desktop::app_event::OpenPage{desktop::Page::network}, desktop::app_event::OpenNetworkTab{tab}});
  report_page_frames(state, full);
}
BENCHMARK_CAPTURE(network_tab, this_computer, desktop::NetworkTab::this_computer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(network_tab, map, desktop::NetworkTab::map)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(network_tab, joining, desktop::NetworkTab::joining)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(network_tab, relays, desktop::NetworkTab::relays)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(network_tab, names, desktop::NetworkTab::names)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(network_tab, who_decides, desktop::NetworkTab::who_decides)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Every other page of the side bar, in a network of 1,000 machines.
void page_of_machines(benchmark::State& state, desktop::Page page) {
  use_display();
  PageFrames full;
  for (auto _ : state) full = frames_of_page(many_machines, {desktop::app_event::OpenPage{page}});
  report_page_frames(state, full);
}
BENCHMARK_CAPTURE(page_of_machines, terminals, desktop::Page::terminals)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, screens, desktop::Page::screens)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, files, desktop::Page::files)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, ports, desktop::Page::ports)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, devices, desktop::Page::devices)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, people, desktop::Page::people)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, access, desktop::Page::access)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, activity, desktop::Page::activity)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, updates, desktop::Page::updates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, console, desktop::Page::console)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(page_of_machines, settings, desktop::Page::settings)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the Files page with a folder of 10,000 entries --------------------------------

void files_page(benchmark::State& state) {
  desktop::testing::TestApp t;
  auto& page = t.app->files;
  proto::EndpointId id{};
  id[0] = 7;
  std::vector<desktop::files::ListEntry> entries;
  for (int i = 0; i < 10'000; ++i)
    entries.push_back(desktop::files::list_entry({"file-" + std::to_string(i * 7919 % 10'000) + ".log",
                                                  proto::FileKind::File, static_cast<std::uint64_t>(i) * 1000,
                                                  1'700'000'000'000ULL + static_cast<std::uint64_t>(i)}));
  auto pane = desktop::files::new_folder_pane({"nas", std::nullopt, id});
  pane.path = "/var/log";
  pane.view = desktop::files::make_view(std::move(entries), false);
  desktop::files::apply_view(*pane.view, page.view, "");
  page.panes.emplace(id, std::move(pane));
  page.chosen = id;
  t.app->page = desktop::Page::files;
  t.app->full_layout = true;
  desktop::record_drawn_items(true);
  for (int i = 0; i < 5; ++i) t.frame();
  // The rows in view are drawn, the others are not.
  const bool drawn = t.ui.shows("file-0.log");
  desktop::record_drawn_items(false);
  if (!drawn) {
    state.SkipWithError("the folder's rows were not drawn");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < timed_frames; ++i) {
      const auto start = Clock::now();
      t.frame();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["mean_ms"] = mean(ms);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  // Sorting the 10,000 rows again, as a click on a column header does.
  const auto start = Clock::now();
  auto& view = *page.panes.at(id).view;
  desktop::files::apply_view(view, {true, false, desktop::files::SortColumn::size}, "");
  state.counters["resort_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto filter_start = Clock::now();
  desktop::files::apply_view(view, {}, "file-12");
  state.counters["filter_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - filter_start).count();
}

BENCHMARK(files_page)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
