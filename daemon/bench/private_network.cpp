// iperf3 TCP and ping between two machines' private addresses against the
// same two namespaces joined by a plain veth pair, side by side in one run.
//
//   private   each machine's `quorveld run` with its own `quorvel-net run`
//             in a namespace (daemon/packets/tests/private_world.hpp); the
//             stream goes tunnel, pipe, packet path, quorvel/ip/1 over the
//             world's loopback, packet path, pipe, tunnel
//   veth      the same namespaces, a veth pair between them, before the
//             daemons start and after they stop
//
// Counters: throughput of each (Mbit/s) and private / veth; the CPU time of
// both daemons and both helpers per GiB carried, and of each daemon alone;
// the busiest thread of each daemon and of the helpers as a share of one processor; ping round trips (ms) and
// private / veth, idle (50 ms apart) and busy (1 ms apart). The goal is at least 0.3 of veth's throughput. Needs root,
// iperf3 and ping.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "daemon/bench/openssh.hpp"
#include "daemon/packets/tests/private_world.hpp"
#include "net/tests/iperf_result.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;

const int iperf_seconds = quorvel::bench::smoke_or(5, 1);

// Every process whose command line holds `word`.
std::vector<pid_t> pids_with(const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (the library
    // throws even without exceptions asked for): it holds nothing then.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (cmdline.find(word) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

double cpu_of(std::vector<pid_t> pids) {
  // A daemon's command line names its state folder and its helper's pipe.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  double total = 0;
  for (pid_t p : pids) total += bench::cpu_seconds(p);
  return total;
}

// CPU seconds of each thread of the processes, by thread id.
std::map<pid_t, double> thread_cpu(const std::vector<pid_t>& pids) {
  std::map<pid_t, double> out;
  for (pid_t p : pids) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      out[tid] = bench::cpu_seconds_in((task.path() / "stat").string());
    }
  }
  return out;
}

// The busiest thread's CPU time between two looks, in seconds.
double busiest(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double most = 0;
  for (const auto& [tid, at] : after) {
    auto was = before.find(tid);
    most = std::max(most, at - (was == before.end() ? 0.0 : was->second));
  }
  return most;
}

// Looks at the threads of some processes every half second while a stream
// runs: the mean over those intervals of the busiest thread's share of one
// processor. The busy work of a daemon may move from one of its threads to
// another, so a look per interval, not one over the whole stream. Near 1,
// one thread is what the stream waits for.
class BusiestThread {
 public:
  explicit BusiestThread(std::vector<pid_t> pids)
      : pids_(std::move(pids)), looker_([this] {
          auto last = thread_cpu(pids_);
          auto at = std::chrono::steady_clock::now();
          std::unique_lock lock(mutex_);
          while (!stop_) {
            stopped_.wait_for(lock, std::chrono::milliseconds(500));
            auto now_cpu = thread_cpu(pids_);
            const auto now = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(now - at).count();
            if (seconds > 0) shares_.push_back(busiest(last, now_cpu) / seconds);
            last = std::move(now_cpu);
            at = now;
          }
        }) {}
  // The mean share; the looks of the stream's first and last second (set-up
  // and ending) are left out when there are enough.
  double finish() {
    stop();
    std::vector<double> kept = shares_;
    if (kept.size() > 6) kept = std::vector<double>(kept.begin() + 2, kept.end() - 2);
    double sum = 0;
    for (double s : kept) sum += s;
    return kept.empty() ? 0 : sum / static_cast<double>(kept.size());
  }
  // A run that ends early (a failure thrown past finish()) stops the looks too.
  ~BusiestThread() { stop(); }

 private:
  void stop() {
    if (!looker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    looker_.join();
  }

  std::vector<pid_t> pids_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::vector<double> shares_;
  std::thread looker_;
};

using Stream = net::testing::IperfRun;

// One iperf3 TCP stream from `from` to the server at `to` in `server`.
Stream iperf(const HelperWorld& from, const HelperWorld& server, const std::string& to) {
  const std::string pidfile = (server.dir() / "iperf3.pid").string();
  server.in_ns("iperf3 -s -D -1 -I " + pidfile);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return net::testing::read_iperf(from.in_ns("iperf3 -J -t " + std::to_string(iperf_seconds) + " -c " + to));
}

// The average round trip of `count` pings `interval` apart, in ms; 0 when
// they failed. 50 ms apart each ping finds every process of the path idle;
// 1 ms apart the path stays warm, which shows what the idle wake-ups cost.
double ping_ms(const HelperWorld& from, const std::string& to, int count = 20, const char* interval = "0.05") {
  const std::string out =
      from.in_ns("ping -q -c " + std::to_string(count) + " -i " + interval + " -W 2 " + to);
  const auto at = out.find("min/avg/max");
  if (at == std::string::npos) return 0;
  const auto equals = out.find("= ", at);
  const auto slash = out.find('/', equals);
  return std::stod(out.substr(slash + 1));
}

void PrivateNetworkAgainstVeth(benchmark::State& state) {
  for (auto _ : state) {
    HelperWorld a{std::string("bpa")};
    HelperWorld b{std::string("bpb")};
    if (!a.start() || !b.start()) {
      state.SkipWithError("quorvel-net did not start");
      return;
    }
    p2p::testing::link(a.ns(), "v0", "10.77.0.1/30", b.ns(), "v0", "10.77.0.2/30");
    Stream veth = iperf(a, b, "10.77.0.2");
    const double veth_ping = ping_ms(a, "10.77.0.2");
    const double veth_busy_ping = ping_ms(a, "10.77.0.2", 200, "0.001");

    Stream priv;
    double priv_ping = 0, priv_busy_ping = 0, cpu = 0, nas_cpu = 0, box_cpu = 0;
    double nas_busiest = 0, box_busiest = 0, helpers_busiest = 0;
    quorvel::testing::run([&](boost::asio::any_io_executor ex) -> Task<void> {
      World world(ex);
      world.add_person("alice@example.com", proto::Role::Admin, "Alice");
      auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
      auto nas = co_await serve_on(world, "nas", a);
      auto box = co_await serve_on(world, "box", b);
      const proto::TrustRequest propose =
          machine_rule_version(world, alice, nas.device.name, box.device.name, proto::Ports{{{1, 65535}}});
      auto asked = co_await mesh::ask_trust(alice.client, propose);
      std::string box_v4;
      bool up = false;
      if (asked) {
        up = co_await eventually([&] {
          box_v4 = tunnel_address(b, "-4");
          return !box_v4.empty() && pings(a, box_v4);
        });
      }
      if (up) {
        std::vector<pid_t> carriers = pids_with(nas.device.state.string());
        for (const auto& more : {pids_with(box.device.state.string()), pids_with(a.pipe().string()),
                                 pids_with(b.pipe().string())})
          carriers.insert(carriers.end(), more.begin(), more.end());
        const std::vector<pid_t> nas_pids = pids_with(nas.device.state.string());
        const std::vector<pid_t> box_pids = pids_with(box.device.state.string());
        std::vector<pid_t> helper_pids = pids_with(a.pipe().string());
        for (pid_t p : pids_with(b.pipe().string())) helper_pids.push_back(p);
        // The daemons' command lines name their helpers' pipes too.
        std::erase_if(helper_pids, [&](pid_t p) {
          return std::find(nas_pids.begin(), nas_pids.end(), p) != nas_pids.end() ||
                 std::find(box_pids.begin(), box_pids.end(), p) != box_pids.end();
        });
        BusiestThread nas_threads(nas_pids), box_threads(box_pids), helper_threads(helper_pids);
        const double before = cpu_of(carriers);
        const double nas_before = cpu_of(nas_pids), box_before = cpu_of(box_pids);
        priv = iperf(a, b, box_v4);
        cpu = cpu_of(carriers) - before;
        nas_cpu = cpu_of(nas_pids) - nas_before;
        box_cpu = cpu_of(box_pids) - box_before;
        nas_busiest = nas_threads.finish();
        box_busiest = box_threads.finish();
        helpers_busiest = helper_threads.finish();
        priv_ping = ping_ms(a, box_v4);
        priv_busy_ping = ping_ms(a, box_v4, 200, "0.001");
      }
      (void)co_await box.stop();
      (void)co_await nas.stop();
      co_await world.stop();
    });
    const Stream veth_after = iperf(a, b, "10.77.0.2");
    for (const auto& [stream, name] : std::initializer_list<std::pair<const Stream*, const char*>>{
             {&veth, "veth"}, {&priv, "the private network"}, {&veth_after, "veth after"}})
      if (!*stream) {
        state.SkipWithError(fmt::format("iperf3 over {} failed: {}", name, stream->error).c_str());
        return;
      }
    // veth's own stream swings widely from run to run on a shared machine:
    // it runs before the daemons start and after they stop, and counts as
    // the mean of the two.
    const double veth_bits = (veth.bits + veth_after.bits) / 2;
    state.counters["veth_mbit_s"] = veth_bits / 1e6;
    state.counters["veth_before_mbit_s"] = veth.bits / 1e6;
    state.counters["veth_after_mbit_s"] = veth_after.bits / 1e6;
    state.counters["private_mbit_s"] = priv.bits / 1e6;
    state.counters["private_over_veth"] = priv.bits / veth_bits;
    // Segments the sender sent again: losses on the path.
    state.counters["private_retransmits"] = priv.retransmits;
    const double gib = priv.bytes / (1024.0 * 1024 * 1024);
    state.counters["cpu_s_per_gib"] = cpu / gib;
    // Each daemon's own share of it: the sending one and the receiving one.
    state.counters["sender_cpu_s_per_gib"] = nas_cpu / gib;
    state.counters["receiver_cpu_s_per_gib"] = box_cpu / gib;
    // The busiest thread of the sending daemon, the receiving daemon and
    // the two helpers, as a share of one processor (BusiestThread).
    state.counters["sender_busiest_thread"] = nas_busiest;
    state.counters["receiver_busiest_thread"] = box_busiest;
    state.counters["helpers_busiest_thread"] = helpers_busiest;
    state.counters["veth_ping_ms"] = veth_ping;
    state.counters["private_ping_ms"] = priv_ping;
    state.counters["ping_private_over_veth"] = veth_ping > 0 ? priv_ping / veth_ping : 0;
    state.counters["veth_busy_ping_ms"] = veth_busy_ping;
    state.counters["private_busy_ping_ms"] = priv_busy_ping;
  }
}
BENCHMARK(PrivateNetworkAgainstVeth)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
