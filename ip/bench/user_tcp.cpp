// The user-space TCP endpoint against the kernel's own TCP, in one run:
//
//   into the endpoint   the kernel sends 200 MB over a tun device to an
//                       endpoint that takes every byte (small and large
//                       buffers), against the kernel sending the same over
//                       a veth pair to a kernel socket (ratio endpoint / veth)
//   memory              the size of one endpoint (its full buffers add
//                       their sizes on top)
//
// Needs root.

#include <benchmark/benchmark.h>

#include "ip/tests/tun_peer.hpp"

namespace quorvel::ip::testing {
namespace {

constexpr std::size_t total = 200'000'000;

// Seconds to send `total` bytes on a connected socket; it waits for `done`.
double send_all(int s, const std::function<bool()>& done) {
  std::vector<std::uint8_t> chunk(1 << 16, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < total) {
    const auto n = ::send(s, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double veth_seconds() {
  p2p::testing::Netns a("utva"), b("utvb");
  p2p::testing::link(a, "v0", "10.78.0.1/24", b, "v1", "10.78.0.2/24");
  p2p::testing::NsThread in_a(a), in_b(b);
  const int listener = in_b.call([] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7100);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(s, 1);
    return s;
  });
  std::atomic<std::size_t> got{0};
  std::thread sink([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      const auto n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(c);
  });
  const int s = in_a.call([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7100);
    ::inet_pton(AF_INET, "10.78.0.2", &addr.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
  });
  const double seconds = s < 0 ? 0 : send_all(s, [&] { return got.load() >= total; });
  if (s >= 0) ::close(s);
  sink.join();
  ::close(listener);
  return seconds;
}

double endpoint_seconds(std::size_t buffers) {
  TunPeer peer("utt" + std::to_string(buffers), "10.77.0.2", 7101, TunRole::sink, buffers);
  const int s = connect_through(peer, "10.77.0.2", 7101);
  if (s < 0) return 0;
  const double seconds = send_all(s, [&] { return peer.sunk.load() >= total; });
  ::close(s);
  return seconds;
}

void IntoTheEndpoint(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  for (auto _ : state) {
    const double veth = veth_seconds();
    const double small = endpoint_seconds(32768);
    const double large = endpoint_seconds(262144);
    auto mbit = [](double seconds) { return seconds > 0 ? total * 8 / seconds / 1e6 : 0; };
    state.counters["veth_Mbit_s"] = mbit(veth);
    state.counters["endpoint_32k_Mbit_s"] = mbit(small);
    state.counters["endpoint_256k_Mbit_s"] = mbit(large);
    state.counters["ratio_256k"] = veth > 0 && large > 0 ? veth / large : 0;
  }
}
BENCHMARK(IntoTheEndpoint)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void MemoryOfOneEndpoint(benchmark::State& state) {
  for (auto _ : state) {
    // The object itself; its byte queues grow in 512-byte blocks up to the
    // buffer sizes, so full buffers add about their sizes on top.
    state.counters["object_bytes"] = static_cast<double>(sizeof(UserTcp));
  }
}
BENCHMARK(MemoryOfOneEndpoint)->Iterations(1);

}  // namespace
}  // namespace quorvel::ip::testing

BENCHMARK_MAIN();
