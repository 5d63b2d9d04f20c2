// quorvel-net: the privileged helper of a Quorvel machine.
#include <iostream>

#include "net/cli.hpp"
#include "net/commands.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  auto parsed = net::parse_net_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (!parsed.cli) return parsed.exit_code;
  return net::run_net_command(*parsed.cli, std::cout, std::cerr);
}
