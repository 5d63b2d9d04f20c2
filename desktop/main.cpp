// quorvel: Quorvel.
#include <cstdio>
#include <cstring>

#include "base/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("quorvel %.*s\n", static_cast<int>(quorvel::version_text.size()), quorvel::version_text.data());
    return 0;
  }
  std::fprintf(stderr, "Quorvel\n\nUsage: quorvel <COMMAND>\n");
  return 2;
}
