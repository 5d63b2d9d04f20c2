#pragma once
// Runs a test body as a coroutine on a real io_context with two threads, so
// that the endpoint's strand is exercised the way programs use it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/endpoint.hpp"

// gtest's ASSERT_* return from the function, which a coroutine cannot. The
// checked value is taken once into a local first, so an awaited value is
// awaited once (and never inside the condition, which g++ 12 builds wrong).
#define CO_ASSERT_TRUE(x)                               \
  if (auto&& co_assert_value = (x); !co_assert_value) { \
    ADD_FAILURE() << "expected true: " #x;              \
    co_return;                                          \
  }
#define CO_ASSERT_FALSE(x) CO_ASSERT_TRUE(!(x))
#define CO_ASSERT_EQ(a, b)                                       \
  if (auto&& co_assert_value = (a); !(co_assert_value == (b))) { \
    EXPECT_EQ(co_assert_value, b) << #a;                         \
    co_return;                                                   \
  }

namespace quorvel::p2p::testing {

// What a body left open because it ended before its own clean-up (a test
// world it did not stop): closed by the run after the body, while the run
// time still runs. Its tasks would otherwise be destroyed with the
// io_context, when they can no longer wake anyone safely.
namespace detail {
struct Teardowns {
  std::mutex mutex;
  std::vector<std::function<Task<void>()>> work;
};
inline Teardowns& teardowns() {
  static Teardowns t;
  return t;
}
}  // namespace detail

inline void at_teardown(std::function<Task<void>()> work) {
  auto& t = detail::teardowns();
  std::lock_guard lock(t.mutex);
  t.work.push_back(std::move(work));
}

inline Task<void> run_teardowns() {
  auto& t = detail::teardowns();
  for (;;) {
    std::vector<std::function<Task<void>()>> work;
    {
      std::lock_guard lock(t.mutex);
      work.swap(t.work);
    }
    if (work.empty()) co_return;
    for (auto& w : work) co_await w();
  }
}

// Spawns the body; when it ends, what it left open is closed, then `ended`
// runs with the body's failure. The caller keeps `body` until the run ends:
// a lambda coroutine reaches its captures through it.
inline void spawn_body(boost::asio::io_context& io, const std::function<Task<void>(boost::asio::any_io_executor)>& body,
                       std::function<void(std::exception_ptr)> ended) {
  boost::asio::co_spawn(io, body(io.get_executor()), [&io, ended](std::exception_ptr e) {
    boost::asio::co_spawn(io, run_teardowns(), [ended, e](std::exception_ptr) { ended(e); });
  });
}

// `keep_work_on_its_thread` runs the io_context as the programs' run time
// does with that option (work a handler queues stays on its thread), for
// benchmarks whose client stands for such a program.
inline void run(std::function<Task<void>(boost::asio::any_io_executor)> body, bool keep_work_on_its_thread = false) {
  boost::asio::io_context io(keep_work_on_its_thread ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  std::exception_ptr failure;
  // A body that throws leaves the endpoints and servers it started behind,
  // whose work would keep run() going for ever: the failure stops the run.
  spawn_body(io, body, [&](std::exception_ptr e) {
    failure = e;
    if (e) io.stop();
  });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

inline Task<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// A UDP socket that only counts what reaches it.
struct CountingSocket {
  int fd = -1;
  SocketAddr addr;
  explicit CountingSocket(const char* ip) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
  }
  ~CountingSocket() { ::close(fd); }
  // The datagrams that arrived since the last call.
  int take() const {
    int n = 0;
    std::uint8_t buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) >= 0) ++n;
    return n;
  }
};

inline EndpointOptions loopback_options() {
  EndpointOptions o;
  o.bind = SocketAddr::loopback_v4(0);
  return o;
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}
inline void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

}  // namespace quorvel::p2p::testing
