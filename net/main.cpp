// quorvel-net: Network adapter of Quorvel.
#include <cstdio>
#include <cstring>

#include "base/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("quorvel-net %.*s\n", static_cast<int>(quorvel::release_text.size()), quorvel::release_text.data());
    return 0;
  }
  std::fprintf(stderr, "Network adapter of Quorvel\n\nUsage: quorvel-net <COMMAND>\n");
  return 2;
}
