#pragma once
// A pipe end as a stream of the frame layer: the helper's standard input
// and output, and the pipes of a child the daemon started. The descriptor
// is made non-blocking and owned from then on.

#include <memory>

#include "base/stream.hpp"

namespace quorvel::daemon::files {

class PipeStream final : public RecvStream, public SendStream {
 public:
  // On the executor of the calling task.
  static Task<std::unique_ptr<PipeStream>> open(int fd);
  ~PipeStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  // Closes the descriptor: the reader at the other end sees the end.
  Task<Result<void>> finish() override;
  void close();

  struct Impl;
  explicit PipeStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::daemon::files
