// A machine's files against OpenSSH on this computer, in one run:
// `quorveld run` as a process beside the test world, and sshd on a port of
// its own with a key made for the run.
//
//   download 1 GiB   a download of a 1 GiB file with its BLAKE3 check, into a
//                    partial file renamed into place, against `scp` of the
//                    same file over the same loopback (ratio of throughputs
//                    quorvel / scp; goal >= 1.2), and the daemon's resident
//                    memory before and during it (goal: it does not grow
//                    with the file)
//   upload 1 GiB     the same file the other way: an upload with its BLAKE3
//                    check into a partial file moved into place, against
//                    `scp` to the machine (ratio quorvel / scp; goal >= 1.5)
//   list 10,000      the listing of a folder of 10,000 files over a
//                    connection already open, as the Files page asks for it
//                    on a click, against `ssh machine ls -la` of the same
//                    folder (medians of 5; ratio ssh / quorvel; goal > 1)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/bench/openssh.hpp"
#include "p2p/bench/path_used.hpp"
#include "mesh/file_client.hpp"
#include "mesh/session/agent_connection.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;
using namespace bench;

void Download1GiB(benchmark::State& state) {
  const double bytes = big_file_bytes();
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    const auto file = big_file(sshd.dir.path());
    const auto copy = sshd.dir / "copy";
    // Each side starts with nothing waiting for the disk: the file just made
    // and the copy scp left would otherwise be written back while the next
    // one runs, and only the download waits for the disk at its end.
    ::sync();
    const auto scp = sshd.scp("remote:" + file.string(), copy.string());
    const auto scp_started = Clock::now();
    if (run_status(scp) != 0) throw std::runtime_error("scp failed");
    const double scp_s = seconds_since(scp_started);
    if (std::filesystem::file_size(copy) != static_cast<std::uintmax_t>(bytes))
      throw std::runtime_error("scp came short");
    std::filesystem::remove(copy);
    ::sync();

    double quorvel_s = 0, before_kib = 0, peak_kib = 0, early_kib = 0, daemon_cpu = 0, client_cpu = 0;
    std::string path;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex, world_as_the_apps());
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      const pid_t daemon = machine.program->pid();
      co_await learn_direct_addresses(world, *peer.endpoint, machine.id());
      auto conn = co_await mesh::session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
      if (!conn) throw std::runtime_error(conn.error().text());
      before_kib = status_kib(daemon, "VmRSS");
      // The daemon's memory, read every 64 MiB: early (at 64 MiB) and at its peak.
      std::uint64_t next_sample = 64 << 20;
      const mesh::TransferProgress sample = [&](std::uint64_t done, std::uint64_t) {
        if (done < next_sample) return;
        next_sample += 64 << 20;
        const double kib = status_kib(daemon, "VmRSS");
        if (early_kib == 0) early_kib = kib;
        peak_kib = std::max(peak_kib, kib);
      };
      const auto started = Clock::now();
      const CpuSpent cpu(daemon);
      // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
      const std::string remote_path = file.string();
      const mesh::FileRequestOptions options;
      auto got = co_await mesh::download_file(**conn, remote_path, copy, options, sample);
      quorvel_s = seconds_since(started);
      daemon_cpu = cpu.daemon();
      client_cpu = cpu.client();
      if (!got) throw std::runtime_error(got.error().text());
      if (got->size != static_cast<std::uint64_t>(bytes)) throw std::runtime_error("the download came short");
      path = co_await p2p::bench::direct_path_used(*peer.endpoint, machine.id());
      (*conn)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    }, client_runs_as_the_apps);
    std::filesystem::remove(copy);
    std::filesystem::remove(file);
    state.SetLabel(path);
    state.counters["quorvel_MiB_per_s"] = bytes / quorvel_s / (1 << 20);
    state.counters["scp_MiB_per_s"] = bytes / scp_s / (1 << 20);
    state.counters["quorvel_vs_scp"] = scp_s / quorvel_s;
    state.counters["daemon_before_MiB"] = before_kib / 1024;
    state.counters["daemon_at_64MiB_MiB"] = early_kib / 1024;
    state.counters["daemon_peak_MiB"] = peak_kib / 1024;
    state.counters["daemon_cpu_s_per_GiB"] = daemon_cpu / (bytes / (1 << 30));
    state.counters["client_cpu_s_per_GiB"] = client_cpu / (bytes / (1 << 30));
  }
}
BENCHMARK(Download1GiB)->Iterations(1)->Unit(benchmark::kSecond);

void Upload1GiB(benchmark::State& state) {
  const double bytes = big_file_bytes();
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    const auto file = big_file(sshd.dir.path());
    const auto copy = sshd.dir / "copy";
    ::sync();
    const auto scp = sshd.scp(file.string(), "remote:" + copy.string());
    const auto scp_started = Clock::now();
    if (run_status(scp) != 0) throw std::runtime_error("scp failed");
    const double scp_s = seconds_since(scp_started);
    if (std::filesystem::file_size(copy) != static_cast<std::uintmax_t>(bytes))
      throw std::runtime_error("scp came short");
    std::filesystem::remove(copy);
    ::sync();

    double quorvel_s = 0, daemon_cpu = 0, client_cpu = 0;
    std::string path;
    p2p::testing::run(
        [&](auto ex) -> Task<void> {
          World world(ex, world_as_the_apps());
          co_await world.ready();
          auto trusted = co_await served(world);
          auto& peer = trusted.peer;
          auto& machine = trusted.machine;
          co_await learn_direct_addresses(world, *peer.endpoint, machine.id());
          auto conn = co_await mesh::session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
          if (!conn) throw std::runtime_error(conn.error().text());
          const auto started = Clock::now();
          const CpuSpent cpu(machine.program->pid());
          mesh::UploadTarget target;
          target.remote = copy.string();
          const mesh::FileRequestOptions options;
          const std::filesystem::path local = file;
          auto sent = co_await mesh::upload_file(**conn, local, target, options, {});
          quorvel_s = seconds_since(started);
          daemon_cpu = cpu.daemon();
          client_cpu = cpu.client();
          if (!sent) throw std::runtime_error(sent.error().text());
          if (sent->size != static_cast<std::uint64_t>(bytes)) throw std::runtime_error("the upload came short");
          path = co_await p2p::bench::direct_path_used(*peer.endpoint, machine.id());
          (*conn)->close(0, "done");
          (void)co_await machine.stop();
          co_await world.stop();
        },
        client_runs_as_the_apps);
    if (std::filesystem::file_size(copy) != static_cast<std::uintmax_t>(bytes))
      throw std::runtime_error("the upload stored a different size");
    std::filesystem::remove(copy);
    std::filesystem::remove(file);
    state.SetLabel(path);
    state.counters["quorvel_MiB_per_s"] = bytes / quorvel_s / (1 << 20);
    state.counters["scp_MiB_per_s"] = bytes / scp_s / (1 << 20);
    state.counters["quorvel_vs_scp"] = scp_s / quorvel_s;
    state.counters["daemon_cpu_s_per_GiB"] = daemon_cpu / (bytes / (1 << 30));
    state.counters["client_cpu_s_per_GiB"] = client_cpu / (bytes / (1 << 30));
  }
}
BENCHMARK(Upload1GiB)->Iterations(1)->Unit(benchmark::kSecond);

void List10000(benchmark::State& state) {
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    const auto folder = sshd.dir / "many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 10'000; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".log")) << i;
    auto ls = sshd.ssh(false);
    ls.insert(ls.end(), {"ls", "-la", folder.string()});
    std::vector<double> ssh_ms;
    for (int i = 0; i < 5; ++i) {
      const auto started = Clock::now();
      if (run_status(ls) != 0) throw std::runtime_error("ssh ls failed");
      ssh_ms.push_back(seconds_since(started) * 1000);
    }
    std::vector<double> quorvel_ms;
    std::string path;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex, world_as_the_apps());
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      co_await learn_direct_addresses(world, *peer.endpoint, machine.id());
      auto conn = co_await mesh::session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
      if (!conn) throw std::runtime_error(conn.error().text());
      const mesh::FileRequestOptions options;
      for (int i = 0; i < 5; ++i) {
        const auto started = Clock::now();
        auto listed = co_await mesh::list_remote_folder(**conn, folder.string(), options);
        quorvel_ms.push_back(seconds_since(started) * 1000);
        if (!listed) throw std::runtime_error(listed.error().text());
        if (listed->entries.size() != 10'000) throw std::runtime_error("the listing came short");
      }
      path = co_await p2p::bench::direct_path_used(*peer.endpoint, machine.id());
      (*conn)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    }, client_runs_as_the_apps);
    std::sort(ssh_ms.begin(), ssh_ms.end());
    std::sort(quorvel_ms.begin(), quorvel_ms.end());
    state.SetLabel(path);
    state.counters["quorvel_ms"] = quorvel_ms[2];
    state.counters["ssh_ls_ms"] = ssh_ms[2];
    state.counters["ssh_vs_quorvel"] = ssh_ms[2] / quorvel_ms[2];
  }
}
BENCHMARK(List10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
