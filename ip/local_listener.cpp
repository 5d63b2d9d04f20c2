/*
 * Binds a Unix stream socket and turns raw connections into callers whose user number is known.
 * The two bind functions build the acceptor and the list of allowed users, which then stay
 * together in the Impl of a LocalListener. accept() takes connections from the backlog itself,
 * checks each against that list and waits on the acceptor only when the backlog is empty, which is
 * why binding makes it non-blocking. accept_local_callers runs accept() in a loop and passes its
 * callers to `serve`.
 */
#include "ip/local_listener.hpp"

#include "base/socket_open.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <limits>

namespace quorvel::ip {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

Result<std::uint32_t> parse_user_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  // An empty text and a lone "+" leave no digits and are refused.
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // The bound is checked after each digit, so value fits 32 bits before it is multiplied and the
    // 64-bit result cannot wrap. "4294967295" passes; the last digit of "4294967296" takes value
    // one past the bound.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) return fail(std::string(text) + " is not a user number");
  return static_cast<std::uint32_t>(value);
}

struct LocalListener::Impl {
  Impl(Acceptor a, std::optional<std::vector<std::uint32_t>> uids) : acceptor(std::move(a)), allowed(std::move(uids)) {}
  Acceptor acceptor;
  // No value admits everyone, an empty list only user 0.
  std::optional<std::vector<std::uint32_t>> allowed;

  bool admits(std::uint32_t uid) const {
    return uid == 0 || !allowed || std::find(allowed->begin(), allowed->end(), uid) != allowed->end();
  }
  // Meaningful only after admits(): with the list {1000} it is true for any user number. With
  // {990, 1000} it is true for 990 and 0 but not for 1000, so the order of the list matters.
  bool may_be_client(std::uint32_t uid) const {
    return uid == 0 || !allowed || allowed->size() < 2 || allowed->front() == uid;
  }
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::~LocalListener() = default;
// A moved-from listener has no Impl: accept() and allowed_users() must not be called on it.
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;

const std::optional<std::vector<std::uint32_t>>& LocalListener::allowed_users() const { return impl_->allowed; }

// Callers who may not speak are taken from the backlog and closed here, one
// system call after another, without a round through the run time each:
// a local user who connects in a loop must not fill the backlog faster than
// it empties, or the callers who may speak find it full (their connect
// fails with EAGAIN). The loop still lets the thread's other tasks run now
// and then while a flood lasts.
Task<Result<LocalCaller>> LocalListener::accept() {
  constexpr int refusals_between_yields = 4096;
  const int listening = impl_->acceptor.native_handle();
  int refused = 0;
  for (;;) {
    // The acceptor is non-blocking, so an empty backlog gives EAGAIN here instead of stopping the
    // thread. On Linux the new socket does not inherit that flag and needs its own; close-on-exec
    // keeps it out of programs this process starts.
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // A signal, or a caller that left before it was accepted: the next one may already be
      // waiting.
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) co_return fail(Error::from_errno(e));
      boost::system::error_code ec;
      // redirect_error puts a failed wait into ec; use_awaitable alone would throw it.
      co_await impl_->acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(socket_error(ec));
      // The wait has already given other tasks their turn.
      refused = 0;
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
      // Kept before close(), which may change errno.
      const int e = errno;
      ::close(fd);
      co_return fail(Error::from_errno(e));
    }
    if (len != sizeof(cred)) {
      ::close(fd);
      co_return fail("the caller's credentials have another size");
    }
    if (!impl_->admits(cred.uid)) {
      ::close(fd);  // unanswered
      // The 4096th refusal without a wait in between goes through the executor once, then counting
      // starts again.
      if (++refused == refusals_between_yields) {
        refused = 0;
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    auto adopted = co_await adopt_local_socket(fd);
    if (!adopted) co_return fail(std::move(adopted).error());
    co_return LocalCaller{std::move(*adopted), cred.uid, static_cast<std::uint32_t>(cred.pid),
                          impl_->may_be_client(cred.uid)};
  }
}

Task<Result<LocalListener>> bind_local_pipe(const std::filesystem::path& path,
                                            std::optional<std::vector<std::uint32_t>> allowed_users) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) co_return fail(Error::from_errno(errno));
  // sun_path has 108 bytes including the closing zero, so 107 pass and 108 do not. The endpoint
  // constructor below would throw on a longer path.
  if (path.native().size() > 107) co_return fail("path must be shorter than SUN_LEN", ErrorKind::invalid_input);
  auto executor = co_await asio::this_coro::executor;
  Acceptor acceptor(executor);
  // Not handed to the commands the service runs.
  boost::system::error_code ec = open_socket(acceptor, asio::local::stream_protocol());
  // Each step runs only while ec is clear, so the first failure is the one returned.
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), ec);
  // The largest backlog the system allows: listen() takes any larger value
  // down to the system's ceiling (net.core.somaxconn).
  if (!ec) acceptor.listen(std::numeric_limits<int>::max(), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) co_return fail(socket_error(ec));
  // bind() creates the socket file with a mode reduced by the umask, and connecting needs write
  // permission on it.
  if (::chmod(path.c_str(), 0666) < 0) co_return fail(Error::from_errno(errno));
  co_return LocalListener(std::make_unique<LocalListener::Impl>(std::move(acceptor), std::move(allowed_users)));
}

Task<Result<LocalListener>> bind_local_pipe_for_users(const std::filesystem::path& path,
                                                      const std::vector<std::string>& allow) {
  std::vector<std::uint32_t> uids;
  for (const auto& text : allow) {
    auto uid = parse_user_number(text);
    if (!uid) co_return fail(std::move(uid).error());
    uids.push_back(*uid);
  }
  // Even an empty vector is passed on as a list, never as "no list", which would admit everyone.
  co_return co_await bind_local_pipe(path, std::move(uids));
}

// The listener, log, clock and limiter are held by reference or pointer across waits and must
// outlive this task.
Task<void> accept_local_callers(LocalListener& listener, const Logger& log, Clock& clock,
                                std::function<void(LocalCaller, std::optional<Semaphore::Permit>)> serve,
                                Semaphore* limiter) {
  constexpr auto accept_pause = std::chrono::milliseconds(200);
  for (;;) {
    // Belongs to one round: after a failed accept it is held through the pause, and the next round
    // acquires its own.
    std::optional<Semaphore::Permit> permit;
    if (limiter) {
      auto taken = co_await limiter->acquire();
      if (!taken) co_return;
      permit = std::move(*taken);
    }
    auto caller = co_await listener.accept();
    if (!caller) {
      if (caller.error().kind() == ErrorKind::cancelled) co_return;
      log.warn("a caller did not get through: {}", caller.error().text());
      // Some failures last, such as running out of descriptors; without a pause the loop would
      // spin and fill the log.
      co_await clock.sleep(accept_pause);
      continue;
    }
    serve(std::move(*caller), std::move(permit));
  }
}

}  // namespace quorvel::ip
