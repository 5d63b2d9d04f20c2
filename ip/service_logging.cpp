#include "ip/service_logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/log.hpp"

namespace quorvel::ip {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t rotate_over_bytes = 4u * 1024 * 1024;

}  // namespace

void init_service_logging(const std::optional<fs::path>& file) {
  LogOptions options;
  options.color = false;
  options.filter_variables = {"QUORVEL_LOG"};
  if (file) {
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    if (!ec && size > rotate_over_bytes) fs::rename(*file, file->parent_path() / "old.log", ec);
    // Open it the way the service's account shares it (0666 before the
    // umask); a folder that is not there yet sends the log to standard error.
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      options.file = *file;
      options.to_stderr = false;
    }
  }
  (void)init_logging(service_log_filter, options);
}

}  // namespace quorvel::ip
