#pragma once
// A tmpfs of the test's own at a folder, unmounted at the end (needs root),
// and a file that takes all the room left on it.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::testing {

class SmallDisk {
 public:
  // `options` as mount(8) takes them: "size=4m,mode=0700".
  SmallDisk(std::filesystem::path at, const std::string& options) : path_(std::move(at)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
      throw std::runtime_error(std::string("mounting a tmpfs: ") + std::strerror(errno));
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() { ::umount2(path_.c_str(), MNT_DETACH); }

  const std::filesystem::path& path() const { return path_; }

  // Writes `file` until the disk takes no byte more.
  void fill(const std::filesystem::path& file) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::string("filling the disk: ") + std::strerror(errno));
    const std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::testing
