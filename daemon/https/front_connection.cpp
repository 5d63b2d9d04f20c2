// The connections of the HTTPS front: TLS with the machine certificate, the
// front chosen by the name the client asked for, then its requests one by one
// (front_request.cpp).
#include "daemon/https/front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/runtime.hpp"
#include "base/socket_open.hpp"
#include "daemon/https/front_connection.hpp"

namespace quorvel::daemon::https {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace ft = mesh::rules::front_target;
using namespace detail;

namespace {

const Logger& front_log() {
  static const Logger l = log_for("quorveld::front");
  return l;
}

constexpr auto handshake_limit = std::chrono::seconds(15);
constexpr auto head_limit = std::chrono::seconds(15);
constexpr auto close_limit = std::chrono::seconds(5);

Task<void> serve_front_connection(tcp::socket accepted, tcp::endpoint peer, Semaphore::Permit permit,
                                  std::shared_ptr<FrontState> state) {
  // The socket moves onto the connection's own strand (on its lane), where
  // the stream's timers, the service's connection and its timers run too.
  tcp::socket socket(co_await asio::this_coro::executor);
  {
    boost::system::error_code ec;
    const auto fd = accepted.release(ec);
    if (ec) co_return;
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return;
    }
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  TlsStream stream(std::move(socket), *state->tls);
  const auto log_failure = [&](const std::string& text) {
    front_log().debug("HTTPS connection: {} peer={}", text, fmt::format("{}", proto::SocketAddr{
        proto::IpAddr::parse(peer.address().to_string()).value_or(proto::IpAddr{}), peer.port()}.to_string()));
  };
  beast::get_lowest_layer(stream).expires_after(handshake_limit);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  if (hec) {
    log_failure(hec == beast::error::timeout ? std::string("too slow") : hec.message());
    co_return;
  }
  std::optional<std::string> server_name;
  if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
    std::string name(sni);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    server_name = std::move(name);
  }
  std::optional<ServedFront> front;
  {
    std::shared_lock lock(state->mutex);
    const ServedFront* chosen = nullptr;
    if (server_name)
      for (const auto& f : state->served)
        if (f.name == server_name) {
          chosen = &f;
          break;
        }
    if (!chosen)
      for (const auto& f : state->served)
        if (!f.name) {
          chosen = &f;
          break;
        }
    if (chosen) front = *chosen;
  }
  beast::flat_buffer buffer;
  buffer.reserve(relay_buffer);
  RelayBuffers relay;
  for (;;) {
    http::request_parser<http::buffer_body> request;
    request.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(head_limit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, request, asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::ssl::error::stream_truncated)
        log_failure("serving: " + (ec == beast::error::timeout ? std::string("timed out") : ec.message()));
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    std::string failure;
    const bool more =
        co_await proxy_front_request(stream, buffer, relay, request, front, server_name, peer, permit, failure);
    if (!failure.empty()) log_failure(failure);
    if (!more) break;
  }
  // The close of TLS waits for the client's own close only so long: one that
  // never sends it would otherwise hold the connection and its permit.
  beast::get_lowest_layer(stream).expires_after(close_limit);
  auto [sec] = co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
  (void)sec;
}
}  // namespace

std::string front_target_text(const mesh::rules::FrontTarget& target) {
  return std::visit(Overload{
                        [](const ft::Port& p) { return fmt::format("127.0.0.1:{}", p.port); },
                        [](const ft::Address& a) { return a.at.to_string(); },
                        [](const ft::Name& n) { return fmt::format("{}:{}", n.host, n.port); },
                    },
                    target);
}

Task<void> accept_front_connections(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<FrontState> state,
                                    std::shared_ptr<TaskGroup> connections) {
  auto executor = co_await asio::this_coro::executor;
  auto* home = co_await this_io_context();
  for (;;) {
    tcp::endpoint peer;
    auto [ec, socket] = co_await accept_socket(*acceptor, executor, &peer);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    auto permit = state->permits.try_acquire();
    if (!permit) continue;  // the socket closes here
    // Each connection a task of its own, on a strand of its own on the
    // run time's next lane, so that the TLS work of many connections spreads
    // over the lanes' threads while each connection's stays on one.
    if (!connections->spawn_on(next_lane(*home),
                               serve_front_connection(std::move(socket), peer, std::move(*permit), state),
                               "HTTPS connection"))
      co_return;  // the daemon stops
  }
}

}  // namespace quorvel::daemon::https
