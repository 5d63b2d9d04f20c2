#include "daemon/cli/output.hpp"

#include <cstdio>
#include <string>

#include "base/local_state_dir.hpp"
#include "base/shell_word.hpp"
#include "daemon/cli/daemon_main.hpp"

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

std::string agent_hint(const std::filesystem::path& state_dir, bool system) {
  const std::string hint(system_hint(system));
  const auto own = system ? Result<std::filesystem::path>(std::filesystem::path(system_state_dir))
                          : local_state_dir("agent");
  if (own && *own == state_dir) return hint;
  return hint + "--state-dir " + shell_word(state_dir.string()) + " ";
}

}  // namespace quorvel::daemon
