#pragma once
// Whether a server of this process's network namespace takes callers on a
// local socket: its file is there from the bind on, a moment before the
// server listens, and a caller in between is refused.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

// Whether /proc/net/unix lists a listening socket bound to `path`.
inline bool local_socket_listening(const std::filesystem::path& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, refs, protocol, flags, type, state, inode, bound;
    fields >> number >> refs >> protocol >> flags >> type >> state >> inode >> bound;
    // __SO_ACCEPTCON: the socket listens.
    if (bound == path.string() && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
  }
  return false;
}

}  // namespace quorvel::testing
