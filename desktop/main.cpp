// quorvel: the desktop app of a Quorvel network.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/app/command_line.hpp"
#include "desktop/app/start.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::string program = argc > 0 ? argv[0] : "quorvel";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  auto parsed =
      desktop::parse_command_line(program, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (!parsed.values) return parsed.exit_code;
  auto result = desktop::desktop_main(*parsed.values);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}
