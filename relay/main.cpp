// quorvel-relay: the relay server of a Quorvel network.
#include <cstdio>
#include <iostream>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "relay/cli.hpp"
#include "relay/run.hpp"
#include "relay/stats.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  // Logs go to standard output, filtered by the logging layer's own
  // variable only, with the connection-end events counted rather than shown.
  LogOptions log_options;
  log_options.to_stderr = false;
  log_options.to_stdout = true;
  log_options.filter_variables = {"SPDLOG_LEVEL"};
  log_options.show_event = relay::relay_log_filter;
  if (auto r = init_logging(relay::default_log_filter, log_options); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().text().c_str());
    return 1;
  }
  auto parsed = relay::parse_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (!parsed.cli) return parsed.exit_code;

  Runtime runtime;
  runtime.shutdown_on_signals();
  auto result = runtime.block_on(relay::run_relay(runtime, std::move(*parsed.cli)));
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
