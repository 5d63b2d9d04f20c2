#pragma once
// A fresh folder under the system's temporary folder, removed with its contents
// when the test ends, also when the test stops at a failed assertion (a
// folder of thousands of files left by failed runs would fill the disk).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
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
