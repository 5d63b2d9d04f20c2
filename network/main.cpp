// quorvel-network: the network service of a Quorvel machine.
#include <iostream>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ip/local.hpp"
#include "network/cli.hpp"
#include "network/run_service.hpp"
#include "ip/service_logging.hpp"
#include "network/service_start.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  auto parsed = network::parse_network_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (!parsed.cli) return parsed.exit_code;
  network::Cli cli = std::move(*parsed.cli);

  network::RunConfig config;
  config.state_dir = cli.state_dir;
  config.net_pipe = cli.net_pipe.value_or(ip::net_pipe_path());
  config.pipe = cli.pipe.value_or(ip::network_pipe_path());
  config.allow = cli.allow;

  // Before logging: the log file lives in the state folder.
  auto started = network::prepare_service_start(config);
  std::optional<std::filesystem::path> log_file;
  if (cli.log_file && started) log_file = cli.state_dir / "network.log";
  ip::init_service_logging(log_file);

  static const Logger log = log_for("quorvel_network");
  Result<void> result;
  if (!started) {
    result = fail(std::move(started).error());
  } else {
    // Packets go through chains of hand-overs (the tunnel's reader, the
    // engine's loop, a link's strand): each step runs on after the one that
    // queued it, instead of waking an idle thread for every packet. Two
    // lanes: one for the endpoint and its connections, one for the engine's
    // packet work.
    Runtime runtime(RuntimeOptions{.keep_work_on_its_thread = true, .lanes = 2});
    runtime.shutdown_on_signals();
    config.stop = runtime.shutdown().watch();
    result = runtime.block_on(network::run_service(std::move(config)));
  }
  if (!result) {
    log.error("{}", result.error().text());
    flush_logs();
    return 1;
  }
  return 0;
}
