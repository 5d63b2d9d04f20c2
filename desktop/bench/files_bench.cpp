// The Files page against OpenSSH on this computer, in one run: the app of
// the test world (the page's own transfer and listing code, its frames
// drawn as the window draws them, without the display) with a machine
// served by `quorveld run`, and sshd on a port of its own with a key made
// for the run; both over the same loopback.
//
//   upload_1GiB     a 1 GiB file uploaded from the page's transfer list,
//                   from the start to its row's Done (the BLAKE3 check and
//                   the move into place included), against `scp` of the
//                   same file to the machine (ratio of throughputs
//                   quorvel / scp, quorvel_vs_scp; goal >= 1.5)
//   download_1GiB   the same file the other way, into the download folder
//                   (the same ratio)
//   open_10000      ms from Enter on a folder of 10,000 files (as a double
//                   click opens it) to the first frame that draws its rows,
//                   against `ssh machine ls -la` of the same folder
//                   (medians of 5; ratio ssh / quorvel; goal > 1)
//
// Each transfer's run is labelled with the path the app's connection to the
// machine took, and fails when that went through the relay.
//
//   bench_files_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <optional>
#include <unistd.h>

#include <SDL_keycode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/bench/openssh.hpp"
#include "desktop/files/transfers.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "p2p/bench/path_used.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using daemon::bench::Clock;
using daemon::bench::seconds_since;
using daemon::bench::Sshd;

// The file's size: 1 GiB, less in the smoke run.
const double gib = daemon::bench::big_file_bytes();

// The app with the machine's files open in its home folder.
struct FilesApp {
  testing::ServedApp s;
  proto::EndpointId id{};
  FilesApp() {
    if (auto problem = s.start()) throw std::runtime_error(*problem);
    id = s.machine->id();
    s.app->app->state.events.push_back(app_event::OpenFiles{"nas", id});
    if (!s.app->frames_until([&] { return pane() && pane()->view; })) throw std::runtime_error("no listing");
  }
  ~FilesApp() { (void)s.stop(); }
  files::FolderPane* pane() {
    auto& panes = s.app->app->files.panes;
    auto it = panes.find(id);
    return it == panes.end() ? nullptr : &it->second;
  }
  // Seconds from the start of the transfer to its Done, frames drawn
  // meanwhile as the window draws them.
  double transfer(files::Direction item) {
    auto& t = *s.app;
    const auto started = Clock::now();
    files::enqueue_transfers(t.app->files.transfers, files::job_context(*t.app, t.ui), pane()->target, {item});
    const auto progress = t.app->files.transfers.transfers.back().progress;
    const bool ended = t.frames_until(
        [&] {
          // The app lets its connection to the machine go once the copy
          // ends: the way it went is read while the copy runs.
          const bool running = [&] {
            std::lock_guard lock(progress->mutex);
            return std::holds_alternative<files::transfer_state::Running>(progress->state);
          }();
          if (running && !path_)
            if (auto used = s.runtime.block_on(p2p::bench::path_used(*s.app->app->state.endpoint, id));
                used.direct || used.relayed)
              path_ = std::move(used);
          std::lock_guard lock(progress->mutex);
          return !std::holds_alternative<files::transfer_state::Waiting>(progress->state) &&
                 !std::holds_alternative<files::transfer_state::Running>(progress->state) &&
                 !std::holds_alternative<files::transfer_state::Retrying>(progress->state);
        },
        std::chrono::seconds(300));
    const double s_taken = seconds_since(started);
    std::lock_guard lock(progress->mutex);
    if (!ended || !std::holds_alternative<files::transfer_state::Done>(progress->state))
      throw std::runtime_error("the transfer did not end well: " +
                               files::transfer_status_text(t.app->files.transfers.transfers.back(), *progress));
    return s_taken;
  }
  // The way the app's connections to the machine went during the last
  // transfer; throws when it was the relay.
  std::string direct_path() const {
    if (!path_) throw std::runtime_error("a direct run did not go directly: no path was seen while it ran");
    if (path_->relayed) throw std::runtime_error("a direct run did not go directly: " + path_->text);
    return path_->text;
  }

 private:
  std::optional<p2p::bench::PathUsed> path_;
};

void run_scp(const Sshd& sshd, const std::string& from, const std::string& to, double& seconds) {
  ::sync();
  const auto started = Clock::now();
  if (daemon::bench::run_status(sshd.scp(from, to)) != 0) throw std::runtime_error("scp failed");
  seconds = seconds_since(started);
}

void upload_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    Sshd sshd;
    daemon::bench::sshd_ready(sshd);
    const auto file = daemon::bench::big_file(sshd.dir.path());
    const auto into = sshd.dir / "into";
    fs::create_directories(into);
    double scp_s = 0;
    run_scp(sshd, file.string(), "remote:" + (into / "big").string(), scp_s);
    if (fs::file_size(into / "big") != static_cast<std::uintmax_t>(gib)) throw std::runtime_error("scp came short");
    fs::remove(into / "big");
    ::sync();
    double quorvel_s = 0;
    {
      FilesApp app;
      quorvel_s = app.transfer(files::UploadDirection{file, into.string()});
      state.SetLabel(app.direct_path());
    }
    if (fs::file_size(into / "big") != static_cast<std::uintmax_t>(gib)) throw std::runtime_error("upload came short");
    state.counters["quorvel_MiB_per_s"] = gib / quorvel_s / (1 << 20);
    state.counters["scp_MiB_per_s"] = gib / scp_s / (1 << 20);
    state.counters["quorvel_vs_scp"] = scp_s / quorvel_s;
  }
}
BENCHMARK(upload_1GiB)->Iterations(1)->Unit(benchmark::kSecond);

void download_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    Sshd sshd;
    daemon::bench::sshd_ready(sshd);
    const auto file = daemon::bench::big_file(sshd.dir.path());
    const auto into = sshd.dir / "into";
    fs::create_directories(into);
    double scp_s = 0;
    run_scp(sshd, "remote:" + file.string(), (into / "big").string(), scp_s);
    if (fs::file_size(into / "big") != static_cast<std::uintmax_t>(gib)) throw std::runtime_error("scp came short");
    fs::remove(into / "big");
    ::sync();
    double quorvel_s = 0;
    {
      FilesApp app;
      quorvel_s = app.transfer(files::DownloadDirection{file.string(), into, static_cast<std::uint64_t>(gib)});
      state.SetLabel(app.direct_path());
    }
    if (fs::file_size(into / "big") != static_cast<std::uintmax_t>(gib))
      throw std::runtime_error("download came short");
    state.counters["quorvel_MiB_per_s"] = gib / quorvel_s / (1 << 20);
    state.counters["scp_MiB_per_s"] = gib / scp_s / (1 << 20);
    state.counters["quorvel_vs_scp"] = scp_s / quorvel_s;
  }
}
BENCHMARK(download_1GiB)->Iterations(1)->Unit(benchmark::kSecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void open_10000(benchmark::State& state) {
  for (auto _ : state) {
    Sshd sshd;
    daemon::bench::sshd_ready(sshd);
    const auto parent = sshd.dir / "parent";
    const auto folder = parent / "many";
    fs::create_directories(folder);
    for (int i = 0; i < 10'000; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".log")) << i;
    auto ls = sshd.ssh(false);
    ls.insert(ls.end(), {"ls", "-la", folder.string()});
    std::vector<double> ssh_ms;
    for (int i = 0; i < 5; ++i) {
      const auto started = Clock::now();
      if (daemon::bench::run_status(ls) != 0) throw std::runtime_error("ssh ls failed");
      ssh_ms.push_back(seconds_since(started) * 1000);
    }

    std::vector<double> quorvel_ms;
    FilesApp app;
    auto& t = *app.s.app;
    record_drawn_items(true);
    auto key = [&](int k) {
      t.ui.input({.kind = InputEvent::Kind::key, .key = k, .pressed = true});
      t.frame();
      t.ui.input({.kind = InputEvent::Kind::key, .key = k, .pressed = false});
    };
    for (int i = 0; i < 5; ++i) {
      // In the parent folder, "many" chosen, and the page at rest.
      files::go_to_folder(*app.pane(), files::job_context(*t.app, t.ui), parent.string(), files::HowGo::fresh);
      if (!t.frames_until([&] { return app.pane()->path == parent.string() && app.pane()->view && !app.pane()->job; }))
        throw std::runtime_error("the parent folder was not listed");
      if (!t.ui.click_on(*t.app, "many")) throw std::runtime_error("no row for the folder");
      for (int f = 0; f < 3; ++f) t.frame();
      const auto started = Clock::now();
      key(SDLK_RETURN);
      while (!t.ui.shows("file-0.log")) {
        if (seconds_since(started) > 30) throw std::runtime_error("the folder's rows were never drawn");
        t.frame();
      }
      quorvel_ms.push_back(seconds_since(started) * 1000);
    }
    record_drawn_items(false);
    state.counters["quorvel_ms"] = median(quorvel_ms);
    state.counters["ssh_ls_ms"] = median(ssh_ms);
    state.counters["ssh_vs_quorvel"] = median(ssh_ms) / median(quorvel_ms);
  }
}
BENCHMARK(open_10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::desktop

BENCHMARK_MAIN();
