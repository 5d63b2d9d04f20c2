/*
 * Derives the permission bits for new files from the umask line in /proc/self/status.
 */
#include "base/new_file_mode.hpp"

#include <fstream>
#include <string>

namespace quorvel {

mode_t file_mode_mask() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // The field is octal: "0027" makes new files 0640. Unparsable text leaves 022.
      mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (const std::exception&) {
    }
    break;
  }
  return mask;
}

mode_t new_file_mode() { return 0666 & ~file_mode_mask(); }

}  // namespace quorvel
