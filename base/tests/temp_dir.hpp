#pragma once
// A fresh folder under the system's temporary folder, removed with its contents
// when the test ends, also when the test stops at a failed assertion (a
// folder of thousands of files left by failed runs would fill the disk).

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing {

class TempDir {
 public:
  // A temporary place that takes no more (a full disk, no inode left)
  // is told with its reason, not handed on as a folder that is not there.
  TempDir() {
    const std::filesystem::path place = std::filesystem::temp_directory_path();
    std::string tmpl = (place / "qv-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      throw std::runtime_error("making a temporary folder in " + place.string() + ": " + std::strerror(errno));
    path_ = tmpl;
  }
  // "qv-{name}-{process id}": a name a person finds among the temporary
  // folders while a long test runs; one left by an earlier run of the same
  // process id is emptied first.
  explicit TempDir(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              ("qv-" + std::string(name) + "-" + std::to_string(::getpid()))) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::testing
