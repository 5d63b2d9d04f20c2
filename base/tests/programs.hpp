#pragma once
// Programs that tests run (oracles, peers, namespace tools) come from the
// Debian packages of scripts/packages.txt, which scripts/setup installs. A
// test that finds one missing fails at once with a message naming it and its
// package, instead of with whatever a missing program makes of the test.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing {

// Whether `program` names an executable file on PATH (or is one, given with
// a slash).
inline bool program_installed(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return ::access(std::string(program).c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      const auto file = std::filesystem::path(dir) / program;
      if (::access(file.c_str(), X_OK) == 0 && !std::filesystem::is_directory(file)) return true;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

// What a test says of a program it runs that is not there; `package` is the
// Debian package that has it, where the caller knows it.
inline std::string missing_program_text(std::string_view program, std::string_view package = {}) {
  std::string text = "this test runs `" + std::string(program) + "`, which is not installed: install ";
  text += package.empty() ? std::string("the Debian package that has it")
                          : "the Debian package " + std::string(package);
  return text + " (scripts/setup installs every package of scripts/packages.txt)";
}

// Throws, failing the test that asks, when `program` is not installed.
inline void require_program(std::string_view program, std::string_view package) {
  if (program_installed(program)) return;
  throw std::runtime_error(missing_program_text(program, package));
}

}  // namespace quorvel::testing
