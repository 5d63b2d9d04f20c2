// Loopback measurements of the peer endpoint: one stream's throughput
// (MB/s) and the time from connect to the first answer (ms). Server and
// client run on io_contexts of their own, each with one thread, as two
// programs would.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "p2p/core.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/proof.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/server.hpp"

namespace quorvel::p2p {
namespace {

// The server binds with this name and the client passes it to connect(), so both ends must use the
// same constant. The client itself binds with an empty list.
const std::string bench_proto = "quorvel/bench/1";

// An io_context with one thread. The member order matters: the work guard must exist before the
// thread starts, or run() would find nothing to do and return at once.
struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // Dropping the guard lets run() return, but only when the remaining work has ended. The join
    // therefore waits for any coroutine still pending on this loop.
    work.reset();
    thread.join();
  }
  template <class T>
  T block(Task<T> task) {
    // Parks the calling thread until the task ends, and get() rethrows what the task threw. Never
    // call it from the loop's own thread, which would then wait for itself.
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

// Reads every stream of every connection to its end; answers a stream that
// starts with '?' with one byte.
// With `client_key_id`, every connection first runs the proof exchange.
Task<void> sink(std::shared_ptr<Endpoint> ep, std::optional<crypto::PqKeyId> client_key_id) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    auto c = *conn;
    // Connections are spawned on the executor of sink() itself, so they share the server loop's
    // one thread and a slow one does not hold up accept().
    auto ex = co_await boost::asio::this_coro::executor;
    // The captures live in the closure, not in the coroutine's frame. Passing the closure itself
    // to co_spawn keeps it alive until the coroutine ends; spawning the result of per_conn() would
    // leave it reading destroyed captures.
    auto per_conn = [c, ep, client_key_id]() -> Task<void> {
      if (client_key_id) {
        auto proved = co_await exchange_pq_proof(ep->secret_key(), c, client_key_id);
        if (!proved) co_return;
      }
      for (;;) {
        auto s = co_await c->accept_bi_stream();
        if (!s) co_return;
        // Streams of one connection are served one after another: the next is accepted only when
        // this one is read, answered and finished.
        std::vector<std::uint8_t> buf(1 << 20);
        bool question = false;
        bool first = true;
        for (;;) {
          auto n = co_await s->recv->read_some(buf);
          if (!n || *n == 0) break;
          // Only the first byte of the first read decides. Bulk data from send_bytes() is filled
          // with 0x5a ('Z'), so it is never taken for a question.
          if (first) question = buf[0] == '?';
          first = false;
          if (question) break;
        }
        if (question) {
          std::uint8_t answer = '!';
          (void)co_await write_all(*s->send, std::span(&answer, 1));
        }
        (void)co_await s->send->finish();
        (void)co_await s->send->stopped();
      }
    };
    boost::asio::co_spawn(ex, std::move(per_conn), boost::asio::detached);
  }
}

// Members are destroyed in reverse order, so both endpoints are released before the loops they run
// on, and the relay's loop goes last.
struct Setup {
  std::optional<Loop> relay_loop;
  std::shared_ptr<relay::RelayServer> relay;
  Loop server_loop;
  Loop client_loop;
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
  SecretKey client_key = SecretKey::generate();
  SecretKey server_key = SecretKey::generate();
  // relayed: both ends know each other by id alone and stay on a relay of
  // their own on loopback.
  explicit Setup(bool with_proof = false, bool relayed = false) {
    EndpointOptions opts;
    // Port 0 lets the system pick a free port; the real one is read back later from local_addr()
    // or http_addr().
    opts.bind = SocketAddr::loopback_v4(0);
    if (relayed) {
      relay_loop.emplace();
      relay::RelayServerConfig rc;
      rc.http_bind = SocketAddr::loopback_v4(0);
      rc.limits.device_bytes_per_sec = 0;
      relay = relay::RelayServer::start(relay_loop->io.get_executor(), rc).value();
      opts.relays = {
          relay::parse_relay_address("http://127.0.0.1:" + std::to_string(relay->http_addr().port()) + "/").value()};
      opts.direct_paths = false;
    }
    // QV_WIN is a count of MiB and applies to both ends: 8 gives a stream window and send buffer
    // of 8,388,608 bytes and a connection window of 16,777,216. Text that is no number makes stoul
    // throw.
    if (getenv("QV_WIN")) {
      opts.stream_window_bytes = std::stoul(getenv("QV_WIN")) << 20;
      opts.send_buffer_bytes = opts.stream_window_bytes;
      opts.connection_window_bytes = opts.stream_window_bytes * 2;
    }
    server = Endpoint::bind(server_loop.io.get_executor(), server_key, {bench_proto}, opts).value();
    client = Endpoint::bind(client_loop.io.get_executor(), client_key, {}, opts).value();
    if (relayed) {
      // Until both are at home on the relay.
      while (server->own_addresses().relay.empty() || client->own_addresses().relay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      // With no relay to find the server by its id, the client must be told the address before it
      // connects.
      client->add_addresses(server->id(), {server->local_addr()});
    }
    std::optional<crypto::PqKeyId> client_key_id;
    if (with_proof) client_key_id = crypto::pq_key_id(crypto::device_pq_key(client_key)->public_key());
    boost::asio::co_spawn(server_loop.io, sink(server, client_key_id), boost::asio::detached);
  }
  ~Setup() {
    // The closes need running loops, so they happen here, before any member is destroyed. The
    // relay stops last because both endpoints may still use it while closing.
    client_loop.block(client->close());
    server_loop.block(server->close());
    if (relay) (void)relay_loop->block(relay->stop());
  }
};

Task<bool> send_bytes(std::shared_ptr<Connection> conn, std::size_t total) {
  auto s = co_await conn->open_bi_stream();
  if (!s) co_return false;
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  std::size_t sent = 0;
  while (sent < total) {
    // write_some may take less than it is offered, so only the count it returns is added. The rest
    // needs no offset into the chunk because every byte is the same.
    auto w = co_await s->send->write_some(std::span(chunk).first(std::min(chunk.size(), total - sent)));
    if (!w) co_return false;
    sent += *w;
  }
  if (auto finished = co_await s->send->finish(); !finished) co_return false;
  // Waiting here after finish() keeps the timing from ending as soon as the last bytes are handed
  // to the send buffer.
  auto done = co_await s->send->stopped();
  co_return done.has_value();
}

void BM_StreamThroughput(benchmark::State& state) {
  Setup setup;
  auto connect = setup.client->connect(setup.server->id(), bench_proto);
  // The connection is made outside the timed loop and shared by all iterations, each of which
  // opens a stream of its own on it.
  auto conn = setup.client_loop.block(std::move(connect)).value();
  const std::size_t total = std::size_t(state.range(0)) << 20;
  for (auto _ : state) {
    if (!setup.client_loop.block(send_bytes(conn, total))) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
  auto st = conn->stats();
  state.counters["udp_payload"] = double(st.max_udp_payload);
  state.counters["packets_sent"] = double(st.packets_sent);
  state.counters["cwnd"] = double(st.cwnd);
  state.counters["rtt_us"] = double(st.rtt.count());
  auto& core = *setup.client->core();
  state.counters["gso"] = core.socket.gso() ? 1 : 0;
  // The max guards against dividing by zero. As an example, 90,000 packets in 3,000 send calls
  // give 30.
  state.counters["pkts_per_send"] = double(st.packets_sent) / double(std::max<std::uint64_t>(1, core.send_calls));
  state.counters["server_sends"] = double(setup.server->core()->send_calls);
}
// The work runs on the loops' threads while this one sleeps, so its CPU time would say little;
// real time is what counts.
BENCHMARK(BM_StreamThroughput)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream of 256 MiB, arg 0 direct, arg 1 through a relay on the same
// loopback: the ratio of the two is what relaying costs.
void BM_RelayedAgainstDirect(benchmark::State& state) {
  Setup setup(false, state.range(0) != 0);
  auto connect = setup.client->connect(setup.server->id(), bench_proto);
  auto conn = setup.client_loop.block(std::move(connect)).value();
  const std::size_t total = std::size_t(256) << 20;
  for (auto _ : state) {
    if (!setup.client_loop.block(send_bytes(conn, total))) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
  // Read from the connection after the transfers, not from the argument, so the report shows the
  // kind of path listed first.
  state.counters["relayed"] = conn->paths().front().kind == PathKind::relay ? 1 : 0;
  state.counters["rtt_us"] = double(conn->stats().rtt.count());
  if (auto home = setup.client->core()->home->client()) state.counters["relay_drops"] = double(home->stats().dropped);
  if (setup.relay) state.counters["relay_server_drops"] = double(setup.relay->stats().datagrams_dropped);
}
BENCHMARK(BM_RelayedAgainstDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<bool> connect_and_ask(std::shared_ptr<Endpoint> client, EndpointId id,
                           std::optional<crypto::PqKeyId> server_key_id) {
  auto conn = co_await client->connect(id, bench_proto);
  if (!conn) co_return false;
  if (server_key_id) {
    // The proof must come before the first stream, in step with sink(), which accepts streams only
    // after its own exchange.
    auto proved = co_await exchange_pq_proof(client->secret_key(), *conn, server_key_id);
    if (!proved) co_return false;
  }
  auto s = co_await (*conn)->open_bi_stream();
  if (!s) co_return false;
  std::uint8_t q = '?';
  // The stream is not finished after the question, since sink() stops reading at the '?' and
  // answers at once.
  if (auto sent = co_await write_all(*s->send, std::span(&q, 1)); !sent) co_return false;
  std::uint8_t a = 0;
  auto r = co_await read_exact(*s->recv, std::span(&a, 1));
  (*conn)->close(0, "done");
  co_return r && a == '!';
}

// Arg 0: handshake and one question; arg 1: with the post-quantum proof
// exchanged both ways in between, as every connection between devices does.
void BM_ConnectToFirstAnswer(benchmark::State& state) {
  const bool with_proof = state.range(0) != 0;
  Setup setup(with_proof);
  std::optional<crypto::PqKeyId> server_key_id;
  if (with_proof) server_key_id = crypto::pq_key_id(crypto::device_pq_key(setup.server_key)->public_key());
  // The ML-DSA key pairs are made once per process; keep that out of the figure.
  (void)crypto::device_pq_key(setup.client_key);
  // Each iteration makes a new connection, so the handshake is part of every measurement.
  for (auto _ : state) {
    if (!setup.client_loop.block(connect_and_ask(setup.client, setup.server->id(), server_key_id)))
      state.SkipWithError("connect failed");
  }
}
BENCHMARK(BM_ConnectToFirstAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel::p2p

BENCHMARK_MAIN();
