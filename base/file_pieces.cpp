#include "base/file_pieces.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/fd_write.hpp"
#include "base/runtime.hpp"

namespace quorvel {

FilePieces::~FilePieces() { (void)close(); }

Result<void> FilePieces::close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

Task<Result<std::shared_ptr<FilePieces>>> open_file_pieces(const std::filesystem::path& path, int flags, mode_t mode,
                                                           std::size_t piece_bytes) {
  auto opened = co_await run_blocking([&]() -> Result<int> {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::from_errno(errno));
    return fd;
  });
  if (!opened) co_return fail(std::move(opened).error());
  co_return std::make_shared<FilePieces>(*opened, piece_bytes);
}

Task<Result<std::size_t>> read_piece(Clock& clock, Duration limit, const std::shared_ptr<FilePieces>& file,
                                     std::size_t n) {
  auto read_one = [file, n = std::min(n, file->piece.size())]() -> Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(file->fd(), file->piece.data(), n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(Error::from_errno(errno));
    }
  };
  // Named: g++ 12 destroys the temporaries of a co_await expression twice.
  auto reading = run_blocking_within(clock, limit, std::move(read_one));
  co_return co_await std::move(reading);
}

Task<Result<void>> write_piece(Clock& clock, Duration limit, const std::shared_ptr<FilePieces>& file, std::size_t n) {
  auto write_one = [file, n = std::min(n, file->piece.size())] {
    return write_all_fd(file->fd(), std::span<const std::uint8_t>(file->piece.data(), n));
  };
  auto writing = run_blocking_within(clock, limit, std::move(write_one));
  co_return co_await std::move(writing);
}

}  // namespace quorvel
