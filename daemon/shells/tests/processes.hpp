#pragma once
// What the tests read of the processes a machine started for them.

#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvel::daemon::testing {

// Gone, or a zombie that nobody here waits for.
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The number after the last `marker` in the text ("pid=1234"), -1 when none.
inline int number_after(const std::string& text, const std::string& marker) {
  const auto at = text.rfind(marker);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + marker.size());
}

}  // namespace quorvel::daemon::testing
