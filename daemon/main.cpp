// quorveld: Quorvel agent.
#include <cstdio>
#include <cstring>

#include "base/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("quorveld %.*s\n", static_cast<int>(quorvel::version_text.size()), quorvel::version_text.data());
    return 0;
  }
  std::fprintf(stderr, "Quorvel agent\n\nUsage: quorveld <COMMAND>\n");
  return 2;
}
