// One request of a front's client passed on to the front's local service,
// and its answer passed back.
#include "daemon/https/front_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/overload.hpp"
#include "base/socket_open.hpp"
#include "base/timeout.hpp"
#include "daemon/https/forwarded_headers.hpp"
#include "daemon/https/front.hpp"


namespace quorvel::daemon::https {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace ft = mesh::rules::front_target;

namespace detail {

namespace {

constexpr auto connect_limit = std::chrono::seconds(10);
constexpr auto service_close_limit = std::chrono::seconds(2);

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

http::response<http::string_body> front_error_answer(http::status status, const std::string& message,
                                                     unsigned version, bool keep_alive) {
  http::response<http::string_body> answer{status, version};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.body() = message + "\n";
  answer.keep_alive(keep_alive);
  answer.prepare_payload();
  return answer;
}

// One attempt at `at` on `socket` (opened here, closed by the caller before
// another attempt), until `deadline`. A connection to a service on this
// machine is made within the connect call itself, as the handshake runs
// while the call sends its first packet: it is taken at once, without a
// round through the reactor for the socket's writability. Only one still
// under way waits for it.
Task<boost::system::error_code> connect_at(tcp::socket& socket, const tcp::endpoint& at,
                                           std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec = open_socket(socket, at.protocol());
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) == 0) co_return ec;
  if (errno != EINPROGRESS && errno != EAGAIN) co_return boost::system::error_code(errno, boost::system::system_category());
  pollfd ready{fd, POLLOUT, 0};
  const int polled = ::poll(&ready, 1, 0);
  if (polled < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  if (polled == 0) {
    const auto wait = [&]() -> Task<void> {
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable));
      ec = wec;
    };
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
    if (!co_await with_timeout(left, wait())) co_return beast::error::timeout;
    if (ec) co_return ec;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  co_return boost::system::error_code(error, boost::system::system_category());
}

Task<Result<void>> connect_to(beast::tcp_stream& service, const mesh::rules::FrontTarget& target) {
  const auto deadline = std::chrono::steady_clock::now() + connect_limit;
  std::vector<tcp::endpoint> endpoints;
  const bool by_name = std::visit(
      Overload{
          [&](const ft::Port& p) {
            endpoints.emplace_back(asio::ip::make_address_v4("127.0.0.1"), p.port);
            return false;
          },
          [&](const ft::Address& a) {
            endpoints.emplace_back(asio::ip::make_address(a.at.ip.to_string()), a.at.port);
            return false;
          },
          [](const ft::Name&) { return true; },
      },
      target);
  if (by_name) {
    const auto& name = std::get<ft::Name>(target);
    const std::string port = std::to_string(name.port);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto resolve = [&]() -> Task<Result<tcp::resolver::results_type>> {
      auto [ec, results] = co_await resolver.async_resolve(name.host, port, asio::as_tuple(use_awaitable));
      if (ec) co_return fail(error_text(ec));
      co_return results;
    };
    auto resolving = co_await with_timeout(connect_limit, resolve());
    if (!resolving) {
      if (resolving.error().kind() == ErrorKind::timed_out) co_return fail("no answer within 10 seconds");
      co_return fail(std::move(resolving).error());
    }
    for (const auto& entry : *resolving) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return fail("could not resolve to any address");
  }
  // The addresses in turn until one connects; the last one's error counts.
  boost::system::error_code ec;
  for (const auto& at : endpoints) {
    boost::system::error_code ignored;
    service.socket().close(ignored);
    ec = co_await connect_at(service.socket(), at, deadline);
    if (!ec || ec == beast::error::timeout) break;
  }
  if (ec == beast::error::timeout) co_return fail("no answer within 10 seconds");
  if (ec) co_return fail(error_text(ec));
  // The socket stays non-blocking, as the stream's operations, all of them
  // asynchronous, have it anyway: switching back and forth costs two more
  // system calls at every request.
  boost::system::error_code ignored;
  service.socket().set_option(tcp::no_delay(true), ignored);
  co_return Result<void>{};
}

// Waits, at most `service_close_limit`, for the local service to close a
// connection that said it closes after its answer, then closes it.
Task<void> await_service_close(beast::tcp_stream service) {
  service.expires_after(service_close_limit);
  char rest = 0;
  auto [ec, n] = co_await service.async_read_some(asio::buffer(&rest, 1), asio::as_tuple(use_awaitable));
  (void)ec;
  (void)n;
}

// Lets go of the connection to the service after a whole answer. The side
// that closes first keeps the closed connection's TIME_WAIT entry; kept on
// the front's side, thousands of them slow down each new connection to the
// service. A service that said it closes does so first: where its end has
// not come yet, the front waits for it beside the client's next request,
// never before it. One that said nothing of closing may keep its connection
// open: the front closes it at once, with a reset unless the service's end
// already came, so that no TIME_WAIT entry stays behind on either side.
void let_service_go(beast::tcp_stream& service, bool service_closes) {
  auto& socket = service.socket();
  char peek = 0;
  const bool ended = ::recv(socket.native_handle(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  if (!ended && service_closes) {
    auto executor = service.get_executor();
    asio::co_spawn(executor, await_service_close(std::move(service)), asio::detached);
    return;
  }
  boost::system::error_code ignored;
  if (!ended) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

Task<bool> proxy_front_request(TlsStream& client, beast::flat_buffer& buffer, RelayBuffers& relay,
                               http::request_parser<http::buffer_body>& request,
                               const std::optional<ServedFront>& front, const std::optional<std::string>& server_name,
                               const tcp::endpoint& peer, Semaphore::Permit& permit, std::string& failure) {
  auto& head = request.get();
  const bool keep_alive = head.keep_alive();
  const auto answer_error = [&](http::status status, const std::string& message) -> Task<bool> {
    // What the client still sends of its body cannot be told from its next request.
    const bool stay = keep_alive && request.is_done();
    auto answer = front_error_answer(status, message, head.version(), stay);
    auto [ec, n] = co_await http::async_write(client, answer, asio::as_tuple(use_awaitable));
    co_return !ec && stay;
  };
  if (!front) {
    const std::string message =
        fmt::format("this machine serves nothing at {}", server_name ? *server_name : "this name");
    co_return co_await answer_error(http::status::not_found, message);
  }
  const std::string target = front_target_text(front->target);
  const auto ip = proto::IpAddr::parse(peer.address().to_string());
  rewrite_forwarded_headers(head.base(), *front, ip ? *ip : proto::IpAddr{}, server_name);
  const bool upgrade = is_upgrade_request(head.base());
  // One connection a request, so the service is told that it closes after
  // its answer: the service then closes first and keeps the closed
  // connection's TIME_WAIT entry. Left on the front's side, one for every
  // request, they fill the local ports, and each new connection's search
  // for a free port grows long.
  if (!upgrade) head.set(http::field::connection, "close");

  beast::tcp_stream service(co_await asio::this_coro::executor);
  auto connected = co_await connect_to(service, front->target);
  if (!connected) {
    const std::string message = fmt::format("nothing answers at {}: {}", target, connected.error().text());
    co_return co_await answer_error(http::status::bad_gateway, message);
  }
  // The request goes on as it was received, but for its headers.
  http::serializer<true, http::buffer_body> to_service{head};
  // Whatever a closed service connection left behind is not this answer's.
  beast::flat_buffer& service_buffer = relay.service;
  service_buffer.clear();
  Relayed sent;
  Answer answer;
  // The answer was passed whole before the request's body was.
  bool answered_first = false;
  if (request.is_done()) {
    // The whole request is at hand: it goes, then its answer comes.
    sent = co_await relay_body(client, buffer, request, service, to_service, relay.body_chunk());
    if (!sent.failed())
      co_await pass_answer(service, service_buffer, client, head.base(), upgrade, [&] { return keep_alive; },
                           relay.body_chunk(), answer);
  } else {
    // The body goes as the client sends it, while the service may answer:
    // "100 Continue" that the client waits for, or its final answer early.
    // When the client's side fails or the answer cannot be passed, the other
    // half ends too; a service that stopped reading may still have answered.
    // A final answer passed whole ends the exchange: the service closes its
    // connection after it, so the rest of the body is not read.
    const auto send = [&]() -> Task<void> {
      sent = co_await relay_body(client, buffer, request, service, to_service, relay.request_body_chunk());
      if (sent.failed() && sent.reading) throw HalfStopped{};
    };
    const auto receive = [&]() -> Task<void> {
      // An answer that comes before the whole body ends the client's connection.
      co_await pass_answer(service, service_buffer, client, head.base(), upgrade,
                           [&] { return keep_alive && request.is_done(); }, relay.body_chunk(), answer);
      answered_first = !answer.ended_badly() && !answer.switching && !request.is_done();
      if (answer.ended_badly() || answered_first) throw HalfStopped{};
    };
    try {
      co_await side_by_side(send(), receive());
    } catch (const HalfStopped&) {
    }
  }
  if (answer.switching && !sent.failed()) {
    http::response<http::empty_body> switching{answer.parser->get().base()};
    auto [wec, wn] = co_await http::async_write(client, switching, asio::as_tuple(use_awaitable));
    if (wec) co_return false;
    // Upgraded streams do not count against the front's connections.
    permit.release();
    co_await pump_upgraded_connection(client, buffer, service, service_buffer);
    co_return false;
  }
  if (!answer.passing && !answer.failed) {
    const auto why = sent.failed() ? sent.error : answer.unanswered;
    const std::string message =
        fmt::format("nothing answers at {}: {}", target,
                    why == http::error::end_of_stream ? "connection closed before message completed" : why.message());
    co_return co_await answer_error(http::status::bad_gateway, message);
  }
  // A client that failed while the answer went was the cause of a pass cut short.
  const bool client_failed = sent.failed() && sent.reading && !answered_first;
  if (answer.failed || client_failed) {
    failure = "serving: " + (client_failed ? sent.error : answer.failed).message();
    co_return false;
  }
  // What the client still sends of its body cannot be told from its next request.
  if (answered_first) co_return false;
  // The answer and the request went whole; one whose end was the service's
  // close has met it already.
  if (!sent.failed() && !upgrade && !answer.parser->need_eof()) let_service_go(service, answer.service_closes);
  // A request whose body did not go whole leaves nothing to read the next one from.
  co_return keep_alive && !sent.failed() && !answer.parser->need_eof();
}

}  // namespace detail
}  // namespace quorvel::daemon::https
