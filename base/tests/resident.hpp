#pragma once
// How much of a process's own program code is resident, as its memory map
// (/proc/<pid>/smaps) tells, and how much of its memory in all and of its own
// (its status).

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::testing {

// Whether a program's resident size tells what it holds: under
// AddressSanitizer freed memory waits in its quarantine and every block has
// shadow memory, so a bound on growth measures the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool resident_size_tells_holdings = false;
#else
inline constexpr bool resident_size_tells_holdings = true;
#endif

struct CodeResidence {
  long resident_kib = 0;
  long size_kib = 0;
};

// The executable mappings of the program that `pid` runs.
inline CodeResidence program_code(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code failed;
  const std::string exe = std::filesystem::read_symlink(proc + "/exe", failed).string();
  CodeResidence out;
  std::ifstream in(proc + "/smaps");
  bool code = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second, offset, device, inode, path;
    words >> first >> second;
    if (first.back() != ':') {
      words >> offset >> device >> inode >> path;
      code = second.find('x') != std::string::npos && path == exe;
    } else if (code && first == "Size:") {
      out.size_kib += std::stol(second);
    } else if (code && first == "Rss:") {
      out.resident_kib += std::stol(second);
    }
  }
  return out;
}

// One line of the process's status in KiB, such as "VmRSS:"; 0 when it is gone.
inline long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}

// The process's resident memory in KiB (its status's VmRSS).
inline long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// What the process holds itself (its status's RssAnon): resident memory less
// the pages of its files, which a program that lets its code pages go when
// idle maps back in as soon as it has work.
inline long anonymous_kib(pid_t pid) { return status_kib(pid, "RssAnon:"); }

}  // namespace quorvel::testing
