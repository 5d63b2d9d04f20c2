/*
 * Exercises the local sockets against real kernel sockets, both files and abstract names. For a
 * round trip a listener is bound first, then one coroutine accepts and answers a frame reversed
 * while another connects, asks and reads, both on the same executor. The remaining tests check
 * that addresses that do not fit are refused with fixed texts, that a failed connect carries the
 * system's own error, and that a time limit ends a read on a silent peer.
 */
#include "ip/local.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>

#include "base/memory_stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::ip {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Turns success into a fixed text, so one comparison covers both outcomes and a failing test
// prints the error itself.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("(no error)") : r.error().text();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable string
    // of its own.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-local-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The leading zero byte makes the name abstract, so no file is created. Process number and random
// number keep runs apart; the rest is filled with x.
std::string unique_abstract_name(std::size_t total_bytes) {
  std::string name(1, '\0');
  name += "qv-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + "-";
  while (name.size() < total_bytes) name += 'x';
  // Cuts a prefix that is already too long. At 20 bytes only 11 are left after the fixed part, so
  // the random number may lose digits.
  name.resize(total_bytes);
  return name;
}

// A listening socket bound by hand, so that addresses up to the full 108 bytes
// of an abstract name can be bound (Asio's endpoint stops at 107).
int listen_at(std::string_view path, bool listen = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copied by length, since an abstract name starts with a zero byte and a string copy would stop
  // there.
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool abstract = !path.empty() && path[0] == '\0';
  // In an abstract name every byte within the length counts, so a terminator would change the
  // name. A file path counts its terminator, which the zeroed addr already holds.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  if (listen) {
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  return fd;
}

// Accepts one connection, reads one frame and answers it with its bytes reversed.
Task<void> reverse_one_frame(asio::local::stream_protocol::acceptor& acceptor) {
  auto peer = co_await acceptor.async_accept(asio::use_awaitable);
  // release() lets go of the descriptor, so the accepted Asio socket does not close it when it
  // goes out of scope.
  auto socket = co_await adopt_local_socket(peer.release());
  EXPECT_TRUE(socket) << error_text(socket);
  // The ASSERT macros contain a plain return, which a coroutine may not have, so an EXPECT is
  // followed by a co_return of its own.
  if (!socket) co_return;
  auto body = co_await proto::read_frame(*socket, 4096);
  EXPECT_TRUE(body);
  if (!body) co_return;
  // Reversed, so that the answer cannot be taken for the question coming back.
  Bytes answer(body->rbegin(), body->rend());
  EXPECT_TRUE(co_await proto::write_frame(*socket, answer));
  EXPECT_TRUE(co_await socket->finish());
}

// Path and question are taken by value and so live in the coroutine's frame across every
// suspension.
Task<Result<Bytes>> ask_reversed(std::string path, Bytes question) {
  auto socket = co_await connect_local_socket(path);
  if (!socket) co_return fail(std::move(socket).error());
  auto [send, recv] = std::move(*socket).split();
  auto sent = co_await proto::write_frame(*send, question);
  if (!sent) co_return fail(sent.error());
  auto body = co_await proto::read_frame(*recv, 4096);
  if (!body) co_return fail(body.error());
  co_return std::move(*body);
}

Task<Result<Bytes>> serve_and_ask(int listening_fd, std::string path) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex, asio::local::stream_protocol(), listening_fd);
  // The socket listens already, so the connect below can succeed before this coroutine reaches its
  // accept. It borrows the acceptor only for that accept, which comes before any answer.
  asio::co_spawn(ex, reverse_one_frame(acceptor), asio::detached);
  Bytes question(3);
  std::iota(question.begin(), question.end(), 1);  // braced lists in a coroutine trip g++ 12
  co_return co_await ask_reversed(std::move(path), std::move(question));
}

Result<Bytes> round_trip(const std::string& path) { return block_on(serve_and_ask(listen_at(path), path)); }

TEST(LocalSocket, FramesRunOverAFileSocketAndAnAbstractOne) {
  TempDir dir;
  // 108 bytes fill sun_path completely, which only an abstract name can do as it needs no
  // terminator.
  const std::string paths[] = {dir.path() + "/pipe", unique_abstract_name(20), unique_abstract_name(108)};
  for (const auto& path : paths) {
    auto r = round_trip(path);
    EXPECT_EQ(error_text(r), "(no error)") << path.size();
    if (r) {
      EXPECT_EQ(*r, (Bytes{3, 2, 1}));
    }
  }
}

TEST(LocalSocket, AddressesThatDoNotFitAreRefusedWithTheirTexts) {
  TempDir dir;
  // 108 bytes leave no room for the terminator of a file path; the same length is fine for an
  // abstract name, whose first refused length is 109.
  std::string long_file(108, 'a');
  long_file[0] = '/';
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {unique_abstract_name(109), "abstract socket name must be shorter than SUN_LEN"},
      {dir.path() + std::string("/a\0b", 4), "paths must not contain interior null bytes"},
      {long_file, "path must be shorter than SUN_LEN"},
      // 107 bytes fit; nothing is there, so the system says so.
      {long_file.substr(0, 107), std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    auto r = block_on(connect_local_socket(c.path));
    EXPECT_EQ(error_text(r), c.text) << c.path.size();
  }
}

TEST(LocalSocket, ConnectFailuresAreTheSystemsOwnErrors) {
  TempDir dir;
  std::string bound_only = dir.path() + "/not-listening";
  int fd = listen_at(bound_only, false);
  struct Case {
    std::string path;
    int errno_value;
  };
  // A path with no file gives ENOENT. A file whose socket does not listen gives ECONNREFUSED, and
  // so does an unbound abstract name, as there is no file to miss.
  const Case cases[] = {
      {dir.path() + "/missing", ENOENT},
      {bound_only, ECONNREFUSED},
      {unique_abstract_name(30), ECONNREFUSED},
  };
  for (const auto& c : cases) {
    auto r = block_on(connect_local_socket(c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::strerror(c.errno_value));
    EXPECT_EQ(r.error().sys_errno(), c.errno_value);
  }
  ::close(fd);

  // The helper does not run here: whatever the system answers comes back bare.
  auto helper = block_on(connect_helper());
  if (!helper) {
    EXPECT_NE(helper.error().sys_errno(), 0);
    EXPECT_EQ(helper.error().text(), std::strerror(helper.error().sys_errno()));
  }
}

// The outer result tells whether the socket was adopted and the time limit kept, the inner one how
// the read itself went.
Task<Result<Result<Bytes>>> wait_on_silence(int fd) {
  auto socket = co_await adopt_local_socket(fd);
  if (!socket) co_return fail(std::move(socket).error());
  // The lambda captures nothing and takes the socket by reference; the socket stays in this frame
  // until the awaited call is done.
  auto receive = [](LocalSocket& s) -> Task<Result<Bytes>> {
    auto body = co_await proto::read_frame(s, 4096);
    if (!body) co_return fail(body.error());
    co_return std::move(*body);
  };
  co_return co_await proto::recv_frame_with_timeout(std::chrono::milliseconds(1), receive(*socket));
}

TEST(LocalSocket, ATimeLimitEndsAReceiveThatWaitsOnTheSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The far end stays open and silent throughout. Closing it earlier would end the read with an
  // end of stream instead of the time limit.
  auto r = block_on(wait_on_silence(fds[0]));
  EXPECT_EQ(error_text(r), "deadline has elapsed");
  ::close(fds[1]);
}

TEST(LocalSocket, PipePathsLieUnderRun) {
  EXPECT_EQ(helper_pipe_path(), "/run/quorvel-helper/pipe");
  EXPECT_EQ(network_pipe_path(), "/run/quorvel-network/pipe");
  EXPECT_EQ(net_pipe_path(), "/run/quorvel-net/pipe");
}

}  // namespace
}  // namespace quorvel::ip
