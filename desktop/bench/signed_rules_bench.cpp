// Turning a network's signed rules on from the app, from the admin's click
// to every machine of the network holding the signed version. The test
// world's control plane has a network of N machines; each machine holds a
// rules watch on quorvel/trust/1 over an endpoint of its own on loopback (on
// threads apart from the server's and the app's) and has read the first
// answer ("not signed"). The admin's app is the one the window runs, driven
// frame by frame without a screen (its logic and drawing commands, no
// pixels): the Network page's Who decides tab, "Turn on signed rules", "Go
// on", the two groups of the recovery code typed back, then the timed click
// on "I wrote it down". The time runs until the last watcher had version 1.
//
// Counters, in ms from the click: when the first, the middle and the last
// watcher had the version (first_ms, middle_ms, last_ms; the iteration's
// time is last_ms), and when the app told the admin "The rules of your
// network are signed now" (toast_ms, to the frame); the size of the version
// a watcher is sent (answer_kib). And the app's own work per frame (its
// logic and drawing commands, without pixels) of the Who decides tab with
// the signed rules, right after, while no machine has reported a check yet
// (signed_tab_ms), against the same tab before, when the server decides
// (unsigned_tab_ms), and signed / unsigned (tab_ratio); then the mean ms
// of the frames of the same tab drawn by the same app in a window on a
// virtual display with llvmpipe (window_ms; goal < 8).
//
//   bench_signed_rules_bench --benchmark_filter='/1000/'    N = 1000 (goal < 5 s)
//   QV_MACHINES=2000 bench_signed_rules_bench              another N as well

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "control/store/devices.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "desktop/netset/trust_prompt.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/window/window.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/body.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A machine of the network, as far as its rules go: its endpoint and its watch.
struct Watcher {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::optional<mesh::RulesWatch> watch;
  Clock::time_point told{};
};

// The watch, opened and past its first answer: the rules are not signed yet.
Task<mesh::RulesWatch> open_watch(mesh::RulesClient client) {
  auto w = must(co_await mesh::RulesWatch::open(client, std::nullopt));
  auto first = must(co_await w.next());
  if (!std::holds_alternative<proto::trust_answer::Unsigned>(first))
    throw std::runtime_error("a watch began with another answer than unsigned rules");
  co_return std::move(w);
}

// Until the watch's answer holds a signed version; then counts the watcher out.
Task<void> until_signed(Watcher& w, std::atomic<std::size_t>& left, std::promise<void>& all,
                        std::atomic<std::size_t>& answer_bytes) {
  for (;;) {
    auto a = co_await w.watch->next();
    if (!a) break;
    const auto* s = std::get_if<proto::trust_answer::State>(&*a);
    if (s && !s->state.headers.empty()) {
      w.told = Clock::now();
      if (answer_bytes.load() == 0) answer_bytes.store(proto::encode_body(*a).size());
      break;
    }
  }
  if (left.fetch_sub(1) == 1) all.set_value();
}

Task<int> close_endpoint(std::shared_ptr<p2p::Endpoint> endpoint) {
  co_await endpoint->close();
  co_return 0;
}

bool shows_soon(desktop::testing::TestApp& t, const std::string& text) {
  if (!t.frames_until([&] { return t.ui.shows(text); }, 60s)) return false;
  t.frame();
  return t.ui.shows(text);
}

bool has_toast(const desktop::AppState& state, const std::string& text) {
  return std::any_of(state.toasts.begin(), state.toasts.end(), [&](const auto& toast) { return toast.text == text; });
}

// The app in a window on the virtual display with Mesa's software OpenGL
// (llvmpipe), on the Who decides tab; its frames drawn continuously once
// the tab shows the signed rules.
class TabFrames final : public desktop::WindowApp {
 public:
  static inline const std::size_t timed_frames = quorvel::bench::smoke_or<std::size_t>(300, 20);
  TabFrames(std::unique_ptr<desktop::DesktopApp> app, std::vector<double>& ms, std::function<void()> at_end)
      : ms(ms), app_(std::move(app)), at_end_(std::move(at_end)) {}
  void logic_frame(desktop::UiContext& ui) override {
    const auto now = Clock::now();
    if (shown_ && last_) ms.push_back(std::chrono::duration<double, std::milli>(now - *last_).count());
    last_ = now;
    app_->logic_frame(ui);
    const auto& link = app_->state.link;
    const bool linked = link.state.status == desktop::LinkStatus::connected && link.network_id && app_->state.endpoint;
    // The tab once the app is linked, as a person would open it.
    if (linked && !opened_) {
      app_->state.events.push_back(desktop::app_event::OpenPage{desktop::Page::network});
      app_->state.events.push_back(desktop::app_event::OpenNetworkTab{desktop::NetworkTab::who_decides});
      opened_ = true;
    }
    if (!shown_ && linked && app_->page == desktop::Page::network &&
        app_->network_tab == desktop::NetworkTab::who_decides)
      shown_ = mesh::rules::keeper_has_rules(
          *mesh::rules::shared_keeper(app_->state.endpoint->id(), *link.network_id, std::nullopt));
    if (ms.size() >= timed_frames || now - began_ > 120s) {
      if (ms.size() >= timed_frames && at_end_) at_end_();
      at_end_ = nullptr;
      ui.send(desktop::WindowCommand::close);
    }
    ui.request_repaint();
  }
  void ui_frame(desktop::UiContext& ui) override { app_->ui_frame(ui); }
  void on_exit() override { app_->on_exit(); }
  std::array<float, 4> clear_color() const override { return app_->clear_color(); }
  void rebuild_fonts(float zoom) override { app_->rebuild_fonts(zoom); }

  std::vector<double>& ms;

 private:
  std::unique_ptr<desktop::DesktopApp> app_;
  std::function<void()> at_end_;
  bool opened_ = false, shown_ = false;
  std::optional<Clock::time_point> last_;
  Clock::time_point began_ = Clock::now();
};

// The mean ms of the window's frames of the tab, of the app of the device
// whose folder is `state`; negative when it did not show the signed rules.
// The last frame is kept as build/test-artifacts/`picture`.png.
double window_frame_ms(const std::filesystem::path& state, const std::string& picture) {
  static desktop::testing::Display display;
  if (!display.ok()) return -1;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  Runtime runtime(RuntimeOptions{2, 4});
  auto key = crypto::load_device_key(state);
  if (!key) return -1;
  std::optional<mesh::Membership> membership;
  if (auto loaded = mesh::load_membership(state); loaded && *loaded) membership = **loaded;
  auto node = runtime.block_on(mesh::node_main(runtime.io().get_executor(), desktop::app_served_protocols(), *key,
                                               membership ? &*membership : nullptr, p2p::testing::loopback_options()));
  if (!node) return -1;
  desktop::SettingsRecord settings;
  settings.state_dir = state;
  settings.prefs = desktop::load_prefs_file(state);
  desktop::StartState start{
      .io = &runtime.io(), .key = *key, .node = *node, .settings = settings, .open = {}, .page = std::nullopt};
  start.tray = false;
  start.endpoint = p2p::testing::loopback_options();
  std::vector<double> ms;
  auto ran = desktop::run_window(
      desktop::WindowOptions{}, [&](desktop::CreationContext& context) -> Result<std::unique_ptr<desktop::WindowApp>> {
        auto app = std::make_unique<desktop::DesktopApp>(std::move(start), context.ui);
        return std::unique_ptr<desktop::WindowApp>(
            std::make_unique<TabFrames>(std::move(app), ms, [&] { (void)display.screenshot(picture); }));
      });
  if (!ran || ms.size() < TabFrames::timed_frames) return -1;
  double sum = 0;
  for (double m : ms) sum += m;
  return sum / static_cast<double>(ms.size());
}

struct Round {
  double first_ms = 0, middle_ms = 0, last_ms = 0, toast_ms = 0;
  double unsigned_tab_ms = 0, signed_tab_ms = 0, window_ms = 0;
};

// The mean ms of the app's frames (without pixels) of what it shows now.
double frame_ms(desktop::testing::TestApp& t) {
  const int frames = quorvel::bench::smoke_or(200, 20);
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) t.frame();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// One network of `machines` machines, turned on from the app once.
Round turn_on_once(std::size_t machines, std::atomic<std::size_t>& answer_bytes) {
  Runtime runtime(RuntimeOptions{4, 4});
  // No relay: every device reaches the control plane directly on loopback.
  quorvel::testing::WorldOptions options;
  options.relay = false;
  quorvel::testing::World world(runtime.io().get_executor(), options);
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));

  // The machines' own run time, apart from the world's and the app's.
  Runtime machine_loop(RuntimeOptions{.threads = 4});
  std::vector<Watcher> watchers(machines);
  {
    p2p::EndpointOptions loopback;
    loopback.bind = p2p::SocketAddr::loopback_v4(0);
    auto locked = world.server().lock_store();
    for (std::size_t i = 0; i < machines; ++i) {
      watchers[i].endpoint =
          must(p2p::Endpoint::bind(machine_loop.io().get_executor(), crypto::SecretKey::generate(), {}, loopback));
      quorvel::testing::must(store::store_enrol_device(
          locked, world.network, watchers[i].endpoint->id(), quorvel::testing::info_of("machine-" + std::to_string(i)),
          proto::DeviceKind::Agent, proto::Role::Member, std::nullopt, {}, world.server().now_ms()));
    }
  }
  for (auto& w : watchers) {
    mesh::RulesClient client;
    client.endpoint = w.endpoint;
    client.control = world.control_id();
    client.control_direct = {world.control_addr()};
    client.limit = 120s;
    w.watch = machine_loop.block_on(open_watch(client));
  }

  // The app on the admin's device: its key and membership in its folder.
  if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
    throw std::runtime_error("could not write the app's key");
  runtime.block_on(desk.endpoint->close());
  auto t = std::make_unique<desktop::testing::TestApp>(desktop::testing::AppOptions{}, desk.state);
  if (!t->frames_until(
          [&] {
            const auto& state = t->app->state;
            return state.link.state.status == desktop::LinkStatus::connected && state.machines.size() == machines;
          },
          120s))
    throw std::runtime_error("the app did not list the network's machines");
  t->app->state.events.push_back(desktop::app_event::OpenPage{desktop::Page::network});
  t->app->state.events.push_back(desktop::app_event::OpenNetworkTab{desktop::NetworkTab::who_decides});
  if (!shows_soon(*t, "Turn on signed rules")) throw std::runtime_error("the Who decides tab did not show");
  const double unsigned_tab_ms = frame_ms(*t);
  if (!t->ui.click_on(*t->app, "Turn on signed rules") || !shows_soon(*t, "Go on") ||
      !t->ui.click_on(*t->app, "Go on") || !shows_soon(*t, "I wrote it down"))
    throw std::runtime_error("the dialog to turn signed rules on did not show");
  const auto& form = std::get<desktop::trust_prompt::WriteDown>(*t->app->settings_pages.trust).form;
  const auto group = [&](std::uint64_t n) { return form.code.substr(n * 5, 4); };
  t->ui.type_text(group(form.first_group) + " " + group(form.second_group));
  t->frame();

  std::atomic<std::size_t> left{machines};
  std::promise<void> all;
  auto all_told = all.get_future();
  for (auto& w : watchers)
    boost::asio::co_spawn(machine_loop.io(), until_signed(w, left, all, answer_bytes), boost::asio::detached);
  const auto start = Clock::now();
  if (!t->ui.click_on(*t->app, "I wrote it down")) throw std::runtime_error("no button to write the code down");
  std::optional<Clock::time_point> toast;
  // Frames as the window draws them while the app's work runs, until every
  // watcher and the app are done.
  while (!toast || all_told.wait_for(0s) != std::future_status::ready) {
    if (Clock::now() - start > 300s) throw std::runtime_error("signed rules did not reach every machine");
    t->frame();
    if (!toast && has_toast(t->app->state, "The rules of your network are signed now")) toast = Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  std::vector<Clock::time_point> told;
  for (const auto& w : watchers) told.push_back(w.told);
  std::sort(told.begin(), told.end());
  const auto ms = [&](Clock::time_point at) { return std::chrono::duration<double, std::milli>(at - start).count(); };
  Round round{ms(told.front()), ms(told[told.size() / 2]), ms(told.back()), ms(*toast), unsigned_tab_ms, 0};
  // The tab as it is right after: no machine has reported a check yet.
  if (!shows_soon(*t, "The admins\u2019 devices decide who may do what, and the machines check it."))
    throw std::runtime_error("the Who decides tab does not show the signed rules");
  round.signed_tab_ms = frame_ms(*t);

  t.reset();
  round.window_ms = window_frame_ms(desk.state, "bench-who-decides-signed-" + std::to_string(machines));
  if (round.window_ms < 0) throw std::runtime_error("the window did not show the signed rules");
  for (auto& w : watchers) {
    w.watch->close();
    w.watch.reset();
    machine_loop.block_on(close_endpoint(w.endpoint));
  }
  runtime.block_on(world.stop());
  return round;
}

void turn_on_signed_rules(benchmark::State& state) {
  const auto machines = static_cast<std::size_t>(state.range(0));
  std::atomic<std::size_t> answer_bytes{0};
  Round sum;
  for (auto _ : state) {
    const Round r = turn_on_once(machines, answer_bytes);
    state.SetIterationTime(r.last_ms / 1000.0);
    sum.first_ms += r.first_ms;
    sum.middle_ms += r.middle_ms;
    sum.last_ms += r.last_ms;
    sum.toast_ms += r.toast_ms;
    sum.unsigned_tab_ms += r.unsigned_tab_ms;
    sum.signed_tab_ms += r.signed_tab_ms;
    sum.window_ms += r.window_ms;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["machines"] = static_cast<double>(machines);
  state.counters["answer_kib"] = static_cast<double>(answer_bytes.load()) / 1024.0;
  state.counters["first_ms"] = sum.first_ms / rounds;
  state.counters["middle_ms"] = sum.middle_ms / rounds;
  state.counters["last_ms"] = sum.last_ms / rounds;
  state.counters["toast_ms"] = sum.toast_ms / rounds;
  state.counters["unsigned_tab_ms"] = sum.unsigned_tab_ms / rounds;
  state.counters["signed_tab_ms"] = sum.signed_tab_ms / rounds;
  state.counters["tab_ratio"] = sum.signed_tab_ms / sum.unsigned_tab_ms;
  state.counters["window_ms"] = sum.window_ms / rounds;
}

void machine_counts(benchmark::internal::Benchmark* b) {
  b->Arg(2)->Arg(quorvel::bench::smoke_or(1000, 50));
  if (const char* n = std::getenv("QV_MACHINES"); n && *n) b->Arg(std::atoll(n));
}

BENCHMARK(turn_on_signed_rules)->Apply(machine_counts)->Iterations(quorvel::bench::smoke_or(3, 1))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
