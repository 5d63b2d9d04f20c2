#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace quorvel::daemon::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("qv-daemon-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace quorvel::daemon::testing
