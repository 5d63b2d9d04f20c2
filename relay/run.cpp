/*
 * Takes one run of the program from parsed options to the result that main turns into an exit
 * status. With a check command it asks that relay and returns before any configuration is built.
 * Otherwise it builds the configuration, starts the server, prints what the operator needs and
 * spawns the background tasks on the runtime. It then waits on the runtime's shutdown, and a
 * detached watcher leaves the server's own result in a shared slot to be read afterwards.
 */
#include "relay/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>

#include <fmt/core.h>

#include "base/version.hpp"
#include "p2p/relay/protocol.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/relay/server.hpp"
#include "relay/check.hpp"
#include "relay/config.hpp"
#include "relay/stats.hpp"

namespace quorvel::relay {

namespace asio = boost::asio;

namespace {

// Flushes every line, because stdout into a pipe or file is buffered in blocks and a line could
// otherwise show up much later.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Task<Result<void>> run_relay(Runtime& runtime, Cli cli) {
  if (cli.check) {
    auto answered = co_await check_relay(std::chrono::seconds(cli.check->wait_secs), cli.check->relay);
    if (!answered) co_return fail(std::move(answered).error());
    say(fmt::format("{} answers and lets devices in", p2p::relay::split_relay_access_key(cli.check->relay).address));
    // False is still a passed check: both branches end in success, and only an error from
    // check_relay makes the exit status 1.
    if (*answered) {
      say("it also tells devices their address on the internet (UDP), so they find direct paths");
    } else {
      say("it does not tell devices their address on the internet (no UDP 7842, or behind a proxy): more traffic");
      say("goes through it, as devices find fewer direct paths");
    }
    co_return Result<void>{};
  }

  auto config = build_relay_config(cli);
  if (!config) co_return fail(std::move(config).error());
  const auto split = p2p::relay::split_relay_access_key(config->address_text);
  auto acme = config->acme;
  // Only the server part is moved out. The rest of config stays in this coroutine's frame to the
  // end, and with it the lock on the state folder.
  auto server = p2p::relay::RelayServer::start(runtime.io().get_executor(), std::move(config->server));
  if (!server) co_return fail(std::move(server).error().context("starting the relay"));

  say(fmt::format("quorvel-relay {} serving at {}", version_text, split.address));
  if (cli.dev) say("dev mode: plain HTTP, no address discovery; do not use on the internet");
  // Devices know a relay by its URL alone and ask its host's usual port.
  if (const auto discovery = (*server)->discovery_addr();
      discovery && discovery->port() != p2p::relay::default_discovery_port) {
    say(fmt::format("address discovery listens on UDP {}, but devices ask on UDP {}: unless port {} of {} leads "
                    "there, they find fewer direct paths",
                    discovery->port(), p2p::relay::default_discovery_port, p2p::relay::default_discovery_port,
                    cli.hostname.value_or("this host")));
  }
  if (split.key && !::isatty(STDOUT_FILENO)) {
    // A journal or log file keeps what it is given: the key stays out of it.
    auto state = relay_state_dir(cli);
    if (!state) co_return fail(std::move(state).error());
    say(fmt::format("only devices with an access key get in; the keys are in {}", (*state / "access-keys").string()));
    say(fmt::format("use it with:  quorvel-control relay set '{}#<key>'", split.address));
  } else {
    say(fmt::format("use it with:  quorvel-control relay set '{}'", config->address_text));
  }

  runtime.tasks().spawn(log_hourly_stats(real_clock()), "hourly relay statistics");
  if (acme) {
    if (acme->renewal_time_ms() == 0)
      say("asking the ACME authority for a certificate; HTTPS serves once it is issued");
    runtime.tasks().spawn(acme->run(real_clock()), "ACME certificate");
  }

  // Whichever comes first: a signal (the runtime triggers its shutdown on
  // SIGINT and SIGTERM), or the server's supervising task ending.
  auto ended = std::make_shared<std::optional<Result<void>>>();
  auto& shutdown = runtime.shutdown();
  // The detached task may outlive this coroutine, so it holds its own copies of the two pointers;
  // shutdown belongs to the runtime.
  asio::co_spawn(
      runtime.io(),
      [relay = *server, ended, &shutdown]() -> Task<void> {
        auto r = co_await relay->supervised();
        // Stored before the trigger, so that the waiter finds it. Once a signal has triggered the
        // shutdown, the slot stays empty.
        if (!shutdown.triggered()) *ended = std::move(r);
        shutdown.trigger();
      },
      asio::detached);
  co_await shutdown.wait();
  // A server that failed by itself is reported without stop(); a signal or an end without error
  // goes on to it.
  if (*ended && !**ended) co_return fail(std::move(**ended).error().context("relay stopped"));
  auto stopped = co_await (*server)->stop();
  if (!stopped) co_return fail(std::move(stopped).error().context("shutdown"));
  co_return Result<void>{};
}

}  // namespace quorvel::relay
