// The HTTPS front of `quorveld run` against nginx as a TLS proxy, in one
// run, with the same machine certificate and the same local web app (an
// nginx server on 127.0.0.1 that answers "hello" and a file of 8 MiB):
//
//   requests     16 kept-alive TLS connections asking for "hello": requests
//                per second of the front, of nginx, and their ratio
//   throughput   4 connections fetching the 8 MiB file: MiB per second of
//                each, and their ratio
//
// Each measure runs in short rounds that alternate the two proxies in blocks
// of front, nginx, nginx, front, so that neither always goes first and a
// change of the machine's load falls on both; the figure is the ratio of the
// medians of the rounds, with the lowest and highest ratio of the blocks and
// each proxy's spread (highest round less lowest, over the median).
//
// Both proxies open a new connection to the app for each request (nginx's
// default upstream), so each leaves connections in TIME_WAIT; the app
// listens on one port for each proxy so that the local ports one proxy's
// closed connections hold do not weigh on the other's next connections.
// The goal is a ratio of at least 0.8. Needs root.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <vector>

#include "base/bench/smoke.hpp"
#include "daemon/bench/median.hpp"
#include "daemon/cli/daemon_main.hpp"
#include "daemon/https/tests/https_machine.hpp"

namespace quorvel::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace testing;
using bench::median;
using tcp = asio::ip::tcp;

// The app's port for the front, and the one for nginx.
constexpr int front_app_port = 8080;
constexpr int nginx_app_port = 8081;
constexpr int nginx_tls_port = 8443;
const auto round_for = std::chrono::milliseconds(quorvel::bench::smoke_or(1000, 200));
const auto warm_up_for = std::chrono::milliseconds(quorvel::bench::smoke_or(500, 100));
// Blocks of front, nginx, nginx, front.
constexpr int blocks = 3;

// `workers`: the app's 2; the proxy's as many as the front's lanes, which
// run its connections (one for each processor the daemon may run on, at
// most four), so that neither proxy has more threads than the other.
std::string nginx_config(const fs::path& dir, const std::string& servers, std::size_t workers) {
  return fmt::format(R"(daemon off;
user root;
worker_processes {3};
pid {0}/nginx-{1}.pid;
error_log {0}/nginx-{1}.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body-{1};
  proxy_temp_path {0}/proxy-{1};
  fastcgi_temp_path {0}/fastcgi-{1};
  uwsgi_temp_path {0}/uwsgi-{1};
  scgi_temp_path {0}/scgi-{1};
  {2}
}}
)",
                     dir.string(), std::hash<std::string>{}(servers) % 1000, servers, workers);
}

struct Load {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> failures{0};
};

Task<void> one_client(tcp::endpoint at, std::string name, std::string target,
                      std::chrono::steady_clock::time_point until, Load& load) {
  auto executor = co_await asio::this_coro::executor;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  try {
    while (std::chrono::steady_clock::now() < until) {
      beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
      SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
      co_await beast::get_lowest_layer(stream).async_connect(at, asio::use_awaitable);
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (bool open = true; open && std::chrono::steady_clock::now() < until;) {
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, name);
        co_await http::async_write(stream, request, asio::use_awaitable);
        http::response_parser<http::string_body> answer;
        answer.body_limit(boost::none);
        co_await http::async_read(stream, buffer, answer, asio::use_awaitable);
        if (answer.get().result() != http::status::ok) throw std::runtime_error("not 200");
        load.requests += 1;
        load.bytes += answer.get().body().size();
        open = answer.get().keep_alive();
      }
    }
  } catch (const std::exception&) {
    load.failures += 1;
  }
}

// Requests and bytes per second of `connections` clients for `run_for`.
Task<std::pair<double, double>> measure(tcp::endpoint at, std::string name, std::string target, int connections,
                                        std::chrono::steady_clock::duration run_for) {
  auto executor = co_await asio::this_coro::executor;
  Load load;
  std::atomic<int> running{connections};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + run_for;
  for (int i = 0; i < connections; ++i)
    asio::co_spawn(executor, one_client(at, name, target, until, load), [&](std::exception_ptr) { --running; });
  while (running > 0) co_await sleep_ms(20);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (load.failures > 0) throw std::runtime_error(fmt::format("{} clients of {} failed", load.failures.load(), target));
  co_return std::pair{load.requests / secs, load.bytes / secs};
}

// Highest round less lowest, over the median.
double spread(const std::vector<double>& v) {
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  return (*high - *low) / median(v);
}

struct Compared {
  double ratio = 0;       // median of the front's rounds over nginx's
  double low = 0;         // lowest ratio of one block's rounds
  double high = 0;        // highest
  double front = 0;       // median of the front's rounds
  double nginx = 0;       // of nginx's
  double front_spread = 0;
  double nginx_spread = 0;
};

// One figure of a round: requests or bytes per second.
Task<double> one_round(tcp::endpoint at, std::string name, std::string target, int connections, bool bytes) {
  const auto r = co_await measure(at, name, target, connections, round_for);
  co_return bytes ? r.second : r.first;
}

// The front and nginx in alternating rounds, of requests or of bytes.
Task<Compared> compare(tcp::endpoint front, tcp::endpoint nginx, std::string name, std::string target,
                       int connections, bool bytes) {
  // A first short round of each, not counted: the app's workers and the
  // proxies' caches are warm before the first counted one.
  (void)co_await measure(front, name, target, connections, warm_up_for);
  (void)co_await measure(nginx, name, target, connections, warm_up_for);
  std::vector<double> fronts, nginxes, block_ratios;
  for (int b = 0; b < blocks; ++b) {
    const double f1 = co_await one_round(front, name, target, connections, bytes);
    const double n1 = co_await one_round(nginx, name, target, connections, bytes);
    const double n2 = co_await one_round(nginx, name, target, connections, bytes);
    const double f2 = co_await one_round(front, name, target, connections, bytes);
    fronts.push_back(f1);
    fronts.push_back(f2);
    nginxes.push_back(n1);
    nginxes.push_back(n2);
    block_ratios.push_back((f1 + f2) / (n1 + n2));
  }
  // Each round's figure, in the order they ran, to see a drift of load.
  // Requests, or MiB, a second.
  const double unit = bytes ? 1 << 20 : 1;
  fmt::print(stderr, "{} rounds (front, nginx, nginx, front):", target);
  for (int b = 0; b < blocks; ++b)
    fmt::print(stderr, "  {:.0f} {:.0f} {:.0f} {:.0f}", fronts[2 * b] / unit, nginxes[2 * b] / unit,
               nginxes[2 * b + 1] / unit, fronts[2 * b + 1] / unit);
  fmt::print(stderr, "\n");
  Compared c;
  c.front = median(fronts);
  c.nginx = median(nginxes);
  c.ratio = c.front / c.nginx;
  const auto [low, high] = std::minmax_element(block_ratios.begin(), block_ratios.end());
  c.low = *low;
  c.high = *high;
  c.front_spread = spread(fronts);
  c.nginx_spread = spread(nginxes);
  co_return c;
}

void HttpsFrontAgainstNginx(benchmark::State& state) {
  for (auto _ : state) {
    HelperWorld helper(std::string("fbench"));
    if (!helper.start()) throw std::runtime_error("quorvel-net did not start: " + helper.log());
    const fs::path dir = helper.dir();
    {
      std::ofstream big(dir / "big", std::ios::binary);
      const std::string block(1 << 20, 'q');
      for (int i = 0; i < 8; ++i) big << block;
    }
    run_in(helper.ns(), [&](boost::asio::any_io_executor ex) -> Task<void> {
      World world(ex);
      {
        std::ofstream(dir / "app.conf") << nginx_config(
            dir, fmt::format("server {{ listen 127.0.0.1:{}; listen 127.0.0.1:{}; "
                             "location = / {{ return 200 \"hello\\n\"; }} location = /big {{ alias {}; }} }}",
                             front_app_port, nginx_app_port, (dir / "big").string()),
            2);
      }
      quorvel::testing::Program app(dir, {"-c", (dir / "app.conf").string()}, {}, "/usr/sbin/nginx");
      auto machine = co_await serve_https_machine(world, helper, std::to_string(front_app_port));
      if (!machine) throw std::runtime_error(machine.error().text());
      const fs::path folder = machine->nas.device.state / "https";
      const tcp::endpoint front(asio::ip::make_address(machine->address), 443);
      // The front takes its certificate within 30 seconds of the signing.
      const bool ready = co_await eventually(
          [&] {
            const auto r = quorvel::testing::run(
                dir, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", machine->ca.string(), "--resolve",
                      machine->name + ":443:" + machine->address, "https://" + machine->name + "/"},
                {}, "/usr/bin/curl");
            return r.out == "200";
          },
          std::chrono::seconds(90));
      if (!ready) throw std::runtime_error("the front does not answer: " + machine->nas.err());
      {
        std::ofstream(dir / "proxy.conf") << nginx_config(
            dir, fmt::format("server {{ listen {}:{} ssl; ssl_certificate {}; ssl_certificate_key {}; "
                             "ssl_protocols TLSv1.2 TLSv1.3; location / {{ proxy_pass http://127.0.0.1:{}; }} }}",
                             machine->address, nginx_tls_port, (folder / "machine.crt").string(),
                             (folder / "machine.key").string(), nginx_app_port),
            daemon_io_threads());
      }
      quorvel::testing::Program proxy(dir, {"-c", (dir / "proxy.conf").string()}, {}, "/usr/sbin/nginx");
      const tcp::endpoint nginx(asio::ip::make_address(machine->address), nginx_tls_port);
      co_await sleep_ms(500);

      const auto small = co_await compare(front, nginx, machine->name, "/", 16, false);
      const auto big = co_await compare(front, nginx, machine->name, "/big", 4, true);
      state.counters["front_requests_per_s"] = small.front;
      state.counters["nginx_requests_per_s"] = small.nginx;
      state.counters["requests_vs_nginx"] = small.ratio;
      state.counters["requests_vs_nginx_low"] = small.low;
      state.counters["requests_vs_nginx_high"] = small.high;
      state.counters["front_requests_spread"] = small.front_spread;
      state.counters["nginx_requests_spread"] = small.nginx_spread;
      state.counters["front_MiB_per_s"] = big.front / (1 << 20);
      state.counters["nginx_MiB_per_s"] = big.nginx / (1 << 20);
      state.counters["throughput_vs_nginx"] = big.ratio;
      state.counters["throughput_vs_nginx_low"] = big.low;
      state.counters["throughput_vs_nginx_high"] = big.high;
      state.counters["front_throughput_spread"] = big.front_spread;
      state.counters["nginx_throughput_spread"] = big.nginx_spread;
      proxy.stop();
      app.stop();
      (void)co_await machine->nas.stop();
      co_await world.stop();
    });
  }
}
BENCHMARK(HttpsFrontAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
