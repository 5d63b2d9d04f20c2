#pragma once
// A file read or written one piece at a time on the blocking pool, each
// piece within a time limit, so that a disk or a mount that stops answering
// ends the transfer instead of holding its task (and whatever place the
// task holds) for as long as the disk likes.
//
// A call on the pool cannot be called off: one that outlives its limit runs
// on by itself with the descriptor and the piece buffer. Both therefore
// belong to a shared holder, and the last owner, the task or that call,
// closes the file and frees the buffer.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace quorvel {

class FilePieces {
 public:
  FilePieces(int fd, std::size_t piece_bytes) : piece(piece_bytes), fd_(fd) {}
  FilePieces(const FilePieces&) = delete;
  FilePieces& operator=(const FilePieces&) = delete;
  ~FilePieces();

  int fd() const { return fd_.load(); }
  // Closes the file now, with the system's reason when that fails; only
  // once no call on the pool uses it any more (every piece ended in time).
  Result<void> close();

  std::vector<std::uint8_t> piece;

 private:
  std::atomic<int> fd_;
};

// Opens `path` with open(2)'s flags and mode, on the pool; the system's
// reason when it cannot (read on the thread of the call).
Task<Result<std::shared_ptr<FilePieces>>> open_file_pieces(const std::filesystem::path& path, int flags, mode_t mode,
                                                           std::size_t piece_bytes);

// Reads at most `n` bytes (no more than the piece holds) into the start of
// the piece: their count, 0 at the end of the file, the system's reason, or
// "deadline has elapsed" (kind timed_out) once `limit` passed on `clock`.
Task<Result<std::size_t>> read_piece(Clock& clock, Duration limit, const std::shared_ptr<FilePieces>& file,
                                     std::size_t n);

// Writes the first `n` bytes of the piece whole (write_all_fd), with the same
// limit and outcomes.
Task<Result<void>> write_piece(Clock& clock, Duration limit, const std::shared_ptr<FilePieces>& file, std::size_t n);

}  // namespace quorvel
