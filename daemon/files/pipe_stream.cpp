/*
 * Wraps a file descriptor in a Boost.Asio stream descriptor, so that tasks can read and write it
 * without blocking a thread. The one descriptor serves both directions, so finish() and close()
 * end reading as well as writing. After that a read gives 0, like the end of the stream, while a
 * write fails with write_zero.
 */
#include "daemon/files/pipe_stream.hpp"

#include <fcntl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::daemon::files {

namespace asio = boost::asio;

struct PipeStream::Impl {
  explicit Impl(asio::any_io_executor ex, int fd) : descriptor(ex, fd) {}
  asio::posix::stream_descriptor descriptor;
};

PipeStream::PipeStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it; destroying the descriptor
// closes the fd.
PipeStream::~PipeStream() = default;

Task<std::unique_ptr<PipeStream>> PipeStream::open(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_unique<PipeStream>(std::make_unique<Impl>(ex, fd));
}

Task<Result<std::size_t>> PipeStream::read_some(std::span<std::uint8_t> buf) {
  // An empty buffer gives 0 too, so a caller that takes 0 for the end must pass room for at least
  // one byte.
  if (buf.empty()) co_return std::size_t(0);
  if (!impl_->descriptor.is_open()) co_return std::size_t(0);
  boost::system::error_code ec;
  const std::size_t n = co_await impl_->descriptor.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t(0);
  if (ec) co_return fail(Error::from_errno(ec.value()));
  co_return n;
}

// May take just a part of `data`; the count tells the caller where to go on.
Task<Result<std::size_t>> PipeStream::write_some(std::span<const std::uint8_t> data) {
  if (!impl_->descriptor.is_open()) co_return fail("the pipe is closed", ErrorKind::write_zero);
  boost::system::error_code ec;
  const std::size_t n = co_await impl_->descriptor.async_write_some(asio::buffer(data.data(), data.size()),
                                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::from_errno(ec.value()));
  co_return n;
}

Task<Result<void>> PipeStream::finish() {
  close();
  co_return Result<void>{};
}

void PipeStream::close() {
  boost::system::error_code ec;
  // Operations still pending on the descriptor are cancelled and end with an error.
  impl_->descriptor.close(ec);
}

}  // namespace quorvel::daemon::files
