#pragma once
// Sockets of the run time, close-on-exec from the moment they exist. Asio
// opens its sockets and acceptors, and accepts connections, without the
// flag: a child process that another thread started in between would keep a
// copy (a shell holding the daemon's connection to its relay). Every socket
// that the programs open through Asio is opened, connected or accepted here.
//
//   open_socket       socket() with SOCK_CLOEXEC, given to the Asio object
//   connect_socket    opens a closed socket first, then connects
//   connect_first     endpoints in turn, a fresh socket each, until one connects
//   accept_socket     accept4() with SOCK_CLOEXEC, waiting on the acceptor
//   accept_waiting    the same for a connection already queued, never waiting

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <tuple>
#include <utility>

#include "base/stream.hpp"

namespace quorvel {

inline boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// Opens `socket` (a socket or an acceptor, closed) for `protocol`.
template <class Socket>
boost::system::error_code open_socket(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return errno_code(errno);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Connects `socket` to `at`; a closed socket is opened for it first.
template <class Socket>
Task<boost::system::error_code> connect_socket(Socket& socket, const typename Socket::endpoint_type& at) {
  if (!socket.is_open()) {
    if (auto ec = open_socket(socket, at.protocol())) co_return ec;
  }
  auto [ec] = co_await socket.async_connect(at, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

// The endpoints in turn, each on a fresh socket, until one connects; the
// error of the last one tried when none does. A socket closed meanwhile
// (a time limit's doing) ends the attempts.
template <class Socket, class Endpoints>
Task<boost::system::error_code> connect_first(Socket& socket, const Endpoints& endpoints) {
  boost::system::error_code ec = boost::asio::error::not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    typename Socket::endpoint_type at(entry);
    ec = co_await connect_socket(socket, at);
    if (!ec || ec == boost::asio::error::operation_aborted) break;
  }
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return ec;
}

// The next connection that `acceptor` takes, as a socket on `executor`, and
// where it comes from. Connections that end before they are taken are
// passed over, as Asio's own accept does; and as there, one taken at once
// is handed over through the run time's queue, so that a flood of waiting
// connections does not keep the tasks that serve them from running.
template <class Acceptor, class Executor>
Task<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>> accept_socket(
    Acceptor& acceptor, const Executor& executor, typename Acceptor::endpoint_type* peer = nullptr) {
  using Socket = typename Acceptor::protocol_type::socket;
  boost::system::error_code ec;
  // accept4 waits for nothing: the wait is the acceptor's own. Set once:
  // each setting is a system call.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, Socket(executor)};
  bool waited = false;
  for (;;) {
    typename Acceptor::endpoint_type from;
    socklen_t length = static_cast<socklen_t>(from.capacity());
    const int fd = ::accept4(acceptor.native_handle(), from.data(), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      from.resize(length);
      Socket socket(executor);
      socket.assign(from.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::tuple{ec, std::move(socket)};
      }
      if (peer) *peer = from;
      if (!waited) co_await boost::asio::post(acceptor.get_executor(), boost::asio::use_awaitable);
      co_return std::tuple{ec, std::move(socket)};
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::tuple{errno_code(e), Socket(executor)};
    auto [failed] = co_await acceptor.async_wait(Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (failed) co_return std::tuple{failed, Socket(executor)};
    waited = true;
  }
}

// A connection already queued on `acceptor` (non-blocking) into `socket`,
// without waiting: would_block when none is.
template <class Acceptor, class Socket>
boost::system::error_code accept_waiting(Acceptor& acceptor, Socket& socket) {
  for (;;) {
    typename Acceptor::endpoint_type from;
    socklen_t length = static_cast<socklen_t>(from.capacity());
    const int fd = ::accept4(acceptor.native_handle(), from.data(), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      return e == EWOULDBLOCK ? boost::asio::error::would_block : errno_code(e);
    }
    from.resize(length);
    boost::system::error_code ec;
    socket.assign(from.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
  }
}

}  // namespace quorvel
