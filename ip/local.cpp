/*
 * Wraps Unix-domain stream sockets as asynchronous streams. A socket comes from connecting to a
 * path or from adopting a descriptor; either way it ends up in a shared Impl, which does the
 * reading, writing and finishing for LocalSocket and for the two halves that split() makes. The
 * descriptor closes when the last owner of that Impl goes away. System failures pass through
 * socket_error or Error::from_errno, so callers see one error type.
 */
#include "ip/local.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace quorvel::ip {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// Checks the path and builds the address with its exact length. The length matters for abstract
// names, where every counted byte is part of the name. For "/run/quorvel-net/pipe" it is the
// offset of sun_path plus 21 bytes plus 1 for the terminator.
Result<Address> local_address(std::string_view path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  constexpr std::size_t room = sizeof(a.addr.sun_path);
  if (!path.empty() && path.front() == '\0') {
    // Abstract names are not terminated, so NUL and name may fill all of sun_path.
    if (path.size() > room) {
      return fail("abstract socket name must be shorter than SUN_LEN", ErrorKind::invalid_input);
    }
  } else {
    if (path.find('\0') != std::string_view::npos) {
      return fail("paths must not contain interior null bytes", ErrorKind::invalid_input);
    }
    // Equality is refused too, as one byte must stay for the terminator: with 108 bytes of room,
    // 107 is the longest file path.
    if (path.size() >= room) return fail("path must be shorter than SUN_LEN", ErrorKind::invalid_input);
  }
  // No terminator is written here; it is already there, since Address starts out zeroed.
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  std::size_t terminator = (!path.empty() && path.front() == '\0') ? 0 : 1;
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + terminator);
  return a;
}

}  // namespace

struct LocalSocket::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {}
  Socket socket;
  bool send_finished = false;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    // Zero also stands for end of stream, so a caller must not take the result of an empty buffer
    // for the peer's end.
    if (buf.empty()) co_return std::size_t{0};
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Asio reports an orderly end as an error; the stream interface expresses it as a read of zero
    // bytes.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(socket_error(ec));
    co_return n;
  }

  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    if (send_finished) co_return fail("stream already finished");
    if (data.empty()) co_return std::size_t{0};
    boost::system::error_code ec;
    // May take only part of `data`; the count tells the caller where to go on.
    std::size_t n = co_await socket.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(socket_error(ec));
    co_return n;
  }

  Result<void> finish() {
    if (send_finished) return fail("stream already finished");
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    if (ec) return fail(socket_error(ec));
    // Set only after the shutdown worked, so a failed finish() can be tried again and writes are
    // not refused because of it. Reading goes on either way.
    send_finished = true;
    return {};
  }
};

namespace {

class RecvHalf final : public RecvStream {
 public:
  explicit RecvHalf(std::shared_ptr<LocalSocket::Impl> impl) : impl_(std::move(impl)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return impl_->read_some(buf); }

 private:
  std::shared_ptr<LocalSocket::Impl> impl_;
};

// Dropping this half alone does not end the stream for the peer, because the receiving half still
// holds the socket open; finish() is what sends the end.
class SendHalf final : public SendStream {
 public:
  explicit SendHalf(std::shared_ptr<LocalSocket::Impl> impl) : impl_(std::move(impl)) {}
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    return impl_->write_some(data);
  }
  Task<Result<void>> finish() override { co_return impl_->finish(); }

 private:
  std::shared_ptr<LocalSocket::Impl> impl_;
};

}  // namespace

LocalSocket::LocalSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalSocket::~LocalSocket() = default;
LocalSocket::LocalSocket(LocalSocket&&) noexcept = default;
LocalSocket& LocalSocket::operator=(LocalSocket&&) noexcept = default;

// This and the other forwarding methods dereference impl_, so they must not be called on a socket
// that was moved from or split.
Task<Result<std::size_t>> LocalSocket::read_some(std::span<std::uint8_t> buf) { return impl_->read_some(buf); }
Task<Result<std::size_t>> LocalSocket::write_some(std::span<const std::uint8_t> data) {
  return impl_->write_some(data);
}
Task<Result<void>> LocalSocket::finish() { co_return impl_->finish(); }

BiStream LocalSocket::split() && {
  auto impl = std::move(impl_);
  return BiStream{std::make_unique<SendHalf>(impl), std::make_unique<RecvHalf>(impl)};
}

// The socket keeps ownership of the descriptor; the caller must not close it.
int LocalSocket::native_handle() const { return const_cast<Socket&>(impl_->socket).native_handle(); }

void LocalSocket::widen_send_buffer(int bytes) {
  const int fd = native_handle();
  // The forced form ignores the system's ceiling but needs CAP_NET_ADMIN; without it the plain
  // option is tried. That second result is not checked, so the buffer may stay as it was.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

Error socket_error(const boost::system::error_code& ec) {
  // Tested first because Asio's aborted code is ECANCELED in the system category on POSIX, so the
  // next line would otherwise report it as a plain errno.
  if (ec == asio::error::operation_aborted) return Error("operation cancelled", ErrorKind::cancelled);
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

std::string pipe_path(std::string_view name) {
  std::string path(run_dir);
  path += '/';
  path += name;
  return path;
}

// Owns `fd` from here on, also on failure: it is closed by hand when assign fails, and by the
// Socket's destructor after that.
Task<Result<LocalSocket>> adopt_local_socket(int fd) {
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(socket_error(ec));
  }
  // The descriptor may arrive in blocking mode, unlike the one connect_local_socket creates with
  // SOCK_NONBLOCK.
  socket.non_blocking(true, ec);
  if (ec) co_return fail(socket_error(ec));
  co_return LocalSocket(std::make_shared<LocalSocket::Impl>(std::move(socket)));
}

Task<Result<LocalSocket>> connect_local_socket(std::string_view path) {
  auto address = local_address(path);
  if (!address) co_return fail(std::move(address).error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(Error::from_errno(errno));
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Once this succeeds the Socket owns `fd`, so the later error returns need no close; the raw
  // number is still used for the system calls below.
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(socket_error(ec));
  }

  // A full backlog gives EAGAIN on a Unix socket, which, unlike EINPROGRESS,
  // means no connection was started. A backlog is full for a moment when
  // others connect in a burst (a local user may do so in a loop to keep the
  // service's callers out): the connect is tried again for a while, as a
  // blocking connect would wait, before the system's answer is given.
  constexpr auto full_backlog_patience = std::chrono::seconds(5);
  const auto give_up = std::chrono::steady_clock::now() + full_backlog_patience;
  // The pause doubles from 200 microseconds (400, 800 and so on up to 12800) and then stays at
  // 20000, so a short burst costs little delay and a long one few attempts.
  auto pause = std::chrono::microseconds(200);
  int rc;
  for (;;) {
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->len);
    } while (rc < 0 && errno == EINTR);
    // The deadline is looked at only after an attempt, so at least one is made; once time is up,
    // EAGAIN itself becomes the caller's error.
    if (rc == 0 || errno != EAGAIN || std::chrono::steady_clock::now() >= give_up) break;
    asio::steady_timer timer(socket.get_executor(), pause);
    // Suspends this task, not the thread. A cancelled wait ends the connect with the cancelled
    // error.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(socket_error(ec));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
  if (rc < 0) {
    int e = errno;
    if (e != EINPROGRESS) co_return fail(Error::from_errno(e));
    // A socket becomes writable when a pending connect ends, whether it worked or not, so SO_ERROR
    // has to be read to learn the outcome.
    co_await socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(socket_error(ec));
    int pending = 0;
    socklen_t pending_len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_len) < 0) co_return fail(Error::from_errno(errno));
    if (pending != 0) co_return fail(Error::from_errno(pending));
  }
  co_return LocalSocket(std::make_shared<LocalSocket::Impl>(std::move(socket)));
}

// The path is a temporary string that is passed as a view; awaiting in the same expression keeps
// it alive until the connect is done.
Task<Result<LocalSocket>> connect_helper() { co_return co_await connect_local_socket(helper_pipe_path()); }

}  // namespace quorvel::ip
