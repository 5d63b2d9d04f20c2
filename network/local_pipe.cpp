/*
 * Opens the Unix socket that local programs connect to and pairs each connection with the user
 * number of its peer. bind_local_pipe turns the allow texts into numbers through parse_user_number
 * and wraps the listening acceptor in a PipeListener; accept then waits for a connection, asks the
 * kernel who made it and moves the descriptor into an ip::LocalSocket. accept does not apply the
 * allow list itself: its caller has to pass the uid to admits.
 */
#include "network/local_pipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace quorvel::network {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

// Cancellation gets its own kind, so that a stopped accept can be told from a broken one.
Error error_of(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return Error("operation cancelled", ErrorKind::cancelled);
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

}  // namespace

Result<std::uint32_t> parse_user_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  // An empty text and a lone "+" both leave no digits and are refused.
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value far below the 64-bit limit however long the text is:
    // 4294967295 passes, 4294967296 stops here at its last digit.
    if (value > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) return fail(std::string(text) + " is not a user number");
  return static_cast<std::uint32_t>(value);
}

struct PipeListener::Impl {
  Impl(Acceptor a, std::vector<std::uint32_t> uids) : acceptor(std::move(a)), allowed(std::move(uids)) {}
  Acceptor acceptor;
  std::vector<std::uint32_t> allowed;
};

PipeListener::PipeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeListener::~PipeListener() = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;

bool PipeListener::admits(std::uint32_t uid) const {
  return uid == 0 || std::find(impl_->allowed.begin(), impl_->allowed.end(), uid) != impl_->allowed.end();
}

const std::vector<std::uint32_t>& PipeListener::allowed() const { return impl_->allowed; }

Task<Result<PipeListener::Caller>> PipeListener::accept() {
  boost::system::error_code ec;
  auto socket = co_await impl_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(error_of(ec));
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    co_return fail(Error::from_errno(errno));
  }
  if (len != sizeof(cred)) co_return fail("the caller's credentials have another size");
  // release gives up ownership without closing, so the descriptor outlives `socket` and can be
  // adopted.
  const int fd = socket.release(ec);
  if (ec) co_return fail(error_of(ec));
  auto adopted = co_await ip::adopt_local_socket(fd);
  if (!adopted) co_return fail(std::move(adopted).error());
  co_return Caller{std::move(*adopted), cred.uid};
}

Task<Result<PipeListener>> bind_local_pipe(const std::filesystem::path& path, const std::vector<std::string>& allow) {
  // Every text is parsed before the path is touched, so a bad one leaves an existing socket file
  // in place.
  std::vector<std::uint32_t> uids;
  for (const auto& text : allow) {
    auto uid = parse_user_number(text);
    if (!uid) co_return fail(std::move(uid).error());
    uids.push_back(*uid);
  }
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) co_return fail(Error::from_errno(errno));
  if (path.native().size() > 107) co_return fail("path must be shorter than SUN_LEN", ErrorKind::invalid_input);
  auto executor = co_await asio::this_coro::executor;
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(error_of(ec));
  // bind creates the file with a mode cut down by the umask, so the mode is set once the file
  // exists.
  if (::chmod(path.c_str(), 0666) < 0) co_return fail(Error::from_errno(errno));
  co_return PipeListener(std::make_unique<PipeListener::Impl>(std::move(acceptor), std::move(uids)));
}

}  // namespace quorvel::network
