// Encode and decode throughput of a device list, the largest body most
// programs read (a snapshot of the network): 1,000 records with ids, texts,
// optionals, enumerations and lists of socket addresses.

#include <benchmark/benchmark.h>

#include <random>

#include "proto/body.hpp"

namespace {

using namespace quorvel::proto;

QV_ENUM(Kind, Agent, Client)
QV_ENUM(Status, Active, Pending, Expired)

struct Info {
  std::string hostname, os, arch, version;
  QV_RECORD(Info, hostname, os, arch, version)
};
struct Addrs {
  std::vector<std::string> relays;
  std::vector<SocketAddr> direct;
  QV_RECORD(Addrs, relays, direct)
};
struct Device {
  std::array<std::uint8_t, 32> id{};
  std::string name;
  Kind kind = Kind::Agent;
  Info info;
  bool online = false;
  std::optional<std::uint64_t> last_seen_ms;
  Addrs addrs;
  std::vector<std::string> tags;
  std::uint8_t access = 0;
  std::optional<std::string> user;
  Status status = Status::Active;
  std::optional<std::uint64_t> expires_ms;
  // This order is the wire order: fields travel without names or tags, so moving one here changes
  // the encoded bytes.
  QV_RECORD(Device, id, name, kind, info, online, last_seen_ms, addrs, tags, access, user, status, expires_ms)
};

// Builds records whose contents depend only on the index and a fixed-seed generator, so repeated
// runs measure the same data. The modulo tests mix present and absent optionals, so both marker
// paths are exercised.
std::vector<Device> make_devices(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<Device> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& d = out[i];
    for (auto& b : d.id) b = static_cast<std::uint8_t>(rng());
    d.name = "machine-" + std::to_string(i);
    // Indices divisible by 3 become clients: 0, 3, 6 and so on, 334 of 1,000.
    d.kind = i % 3 ? Kind::Agent : Kind::Client;
    d.info = {"host-" + std::to_string(i) + ".example.net", "linux", "x86_64", "1.4.2"};
    d.online = i % 2;
    // Skipped for indices 0, 4, 8 and so on, which then cost just the one marker byte.
    if (i % 4) d.last_seen_ms = 1'766'000'000'000 + rng() % 100'000'000;
    d.addrs.relays = {"https://relay-eu.example.net"};
    d.addrs.direct = {SocketAddr{IpAddr::v4({192, 168, 1, static_cast<std::uint8_t>(i)}), 41641},
                      SocketAddr{IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 41641}};
    d.tags = {"office", i % 2 ? "build" : "desk"};
    d.access = 127;
    if (d.kind == Kind::Client) d.user = "person" + std::to_string(i % 40) + "@example.net";
    if (i % 5 == 0) d.expires_ms = 1'800'000'000'000;
  }
  return out;
}

void BM_EncodeDevices(benchmark::State& state) {
  auto devices = make_devices(1000);
  // Measured once outside the timed loop; encoding is deterministic, so this size holds for each
  // iteration.
  std::size_t bytes = encode_body(devices).size();
  for (auto _ : state) {
    auto body = encode_body(devices);
    // Keeps the optimiser from discarding a body nobody reads.
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeDevices);

void BM_DecodeDevices(benchmark::State& state) {
  auto body = encode_body(make_devices(1000));
  for (auto _ : state) {
    // The timing covers allocating the list and its strings, and freeing them when the iteration
    // ends.
    auto devices = decode_body<std::vector<Device>>(body);
    if (!devices) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(devices->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeDevices);

// A small answer, the common case on a control stream: per-call overhead.
void BM_DecodeOneDevice(benchmark::State& state) {
  // Device 0 is an offline client with a user and an expiry but no last-seen time. The temporary
  // list outlives the call, so the reference from front() stays valid while encoding.
  auto body = encode_body(make_devices(1).front());
  for (auto _ : state) {
    auto device = decode_body<Device>(body);
    benchmark::DoNotOptimize(device->name.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeOneDevice);

}  // namespace

BENCHMARK_MAIN();
