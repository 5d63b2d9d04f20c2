#include "daemon/cli/output.hpp"

#include <cstdio>
#include <string>

namespace quorvel::daemon {

namespace {

void print_to(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { print_to(stdout, line); }
void print_err(std::string_view line) { print_to(stderr, line); }

}  // namespace quorvel::daemon
