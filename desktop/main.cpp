// quorvel: the desktop app of a Quorvel network.
#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/app/command_line.hpp"
#include "desktop/app/start.hpp"

// Blocks from this size on get mappings of their own, which go back to the
// system when they are freed. The app makes and drops blocks of megabytes
// (the fonts' atlas at each build, a terminal's picture at each new size),
// and the allocator would otherwise raise the threshold to the largest one
// freed and keep the next ones among its own blocks: over 40 floods of
// output in a 150 x 49 terminal that kept 20 MB more.
constexpr int own_mapping_bytes = 256 << 10;

int main(int argc, char** argv) {
  using namespace quorvel;
  (void)::mallopt(M_MMAP_THRESHOLD, own_mapping_bytes);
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
