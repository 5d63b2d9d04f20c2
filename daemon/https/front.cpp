#include "daemon/https/front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

#include <array>
#include <map>
#include <span>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "daemon/front_choice.hpp"
#include "daemon/https/forwarded_headers.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "daemon/offers/subnet_offers.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/https_client.hpp"
#include "mesh/https/names.hpp"

namespace quorvel::daemon::https {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ft = mesh::rules::front_target;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

const Logger& front_log() {
  static const Logger l = log_for("quorveld::front");
  return l;
}

constexpr auto handshake_limit = std::chrono::seconds(15);
constexpr auto head_limit = std::chrono::seconds(15);
constexpr auto connect_limit = std::chrono::seconds(10);
constexpr auto close_limit = std::chrono::seconds(5);
constexpr auto service_close_limit = std::chrono::seconds(2);
constexpr auto pass_interval = std::chrono::seconds(5);
constexpr auto certificate_check_interval = std::chrono::seconds(30);
constexpr auto report_interval = std::chrono::seconds(600);
constexpr auto report_limit = std::chrono::seconds(20);
constexpr std::size_t pump_buffer = 8192;
constexpr std::size_t relay_buffer = 65536;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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

// Thrown by one half of a pair run by `side_by_side` that failed, so that
// the other half ends too.
struct HalfStopped {};

// Runs `one` and `other` side by side on the caller's strand (the halves of
// one connection share its sockets and buffers) and returns once both have
// ended. The first to throw cancels the other, and its exception is
// rethrown. A cancellation of the caller reaches both, and both are waited
// for even then, since they live in the caller's frame; the caller then
// ends with operation_aborted. Cancellations are posted
// to the strand, so they always come behind the halves' first steps (see
// base/timeout.cpp for why that matters).
Task<void> side_by_side(Task<void> one, Task<void> other) {
  const auto strand = co_await asio::this_coro::executor;
  struct Pair {
    explicit Pair(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::array<asio::cancellation_signal, 2> signals;
    int running = 2;
    std::exception_ptr first;
  };
  auto pair = std::make_shared<Pair>(strand);
  const auto cancel = [pair, strand](std::size_t i) {
    asio::post(strand, [pair, i] { pair->signals[i].emit(asio::cancellation_type::terminal); });
  };
  std::array<Task<void>, 2> halves{std::move(one), std::move(other)};
  for (std::size_t i = 0; i < halves.size(); ++i) {
    asio::co_spawn(strand, std::move(halves[i]),
                   asio::bind_cancellation_slot(pair->signals[i].slot(), [pair, cancel, i](std::exception_ptr e) {
                     --pair->running;
                     if (e && !pair->first) {
                       pair->first = e;
                       if (pair->running > 0) cancel(1 - i);
                     }
                     pair->wake.cancel();
                   }));
  }
  bool cancelled = false;
  while (pair->running > 0) {
    bool refused = false;
    try {
      auto [ec] = co_await pair->wake.async_wait(asio::as_tuple(use_awaitable));
      (void)ec;
    } catch (const boost::system::system_error&) {
      refused = true;  // the caller was cancelled before the wait began
    }
    const auto caller = co_await asio::this_coro::cancellation_state;
    if (!cancelled && (refused || caller.cancelled() != asio::cancellation_type::none)) {
      cancelled = true;
      cancel(0);
      cancel(1);
      co_await asio::this_coro::throw_if_cancelled(false);
    }
  }
  // A cancelled caller ends, whatever the halves made of their own cancellation.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (pair->first) std::rethrow_exception(pair->first);
}

// How passing a message's body ended; `reading` tells a failure to read
// the input from a failure to write the output.
struct Relayed {
  boost::system::error_code error;
  bool reading = false;
  bool failed() const { return static_cast<bool>(error); }
};

// Copies the body of the message that `parser` has read the head of, from
// `input` to `output` through `serializer`, by way of `chunk`: what each read
// brings goes on at once, so that an event stream or a slow upload is not
// held back until the chunk is full.
template <bool is_request, class In, class Out>
Task<Relayed> relay_body(In& input, beast::flat_buffer& buffer, http::parser<is_request, http::buffer_body>& parser,
                         Out& output, http::serializer<is_request, http::buffer_body>& serializer,
                         std::span<char> chunk) {
  boost::system::error_code ec;
  // The head goes ahead alone only while the body is still to come, so that
  // it is not held back (an answer that streams events, a request that waits
  // for "100 Continue"); otherwise head and body leave in one write.
  if (!parser.is_done() && buffer.size() == 0) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(output, serializer, asio::as_tuple(use_awaitable));
    if (ec) co_return Relayed{ec, false};
  }
  while (!serializer.is_done()) {
    if (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      std::tie(ec, std::ignore) = co_await http::async_read_some(input, buffer, parser, asio::as_tuple(use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Relayed{ec, true};
      parser.get().body().size = chunk.size() - parser.get().body().size;
      parser.get().body().data = chunk.data();
      parser.get().body().more = !parser.is_done();
    } else {
      parser.get().body().data = nullptr;
      parser.get().body().size = 0;
      parser.get().body().more = false;
    }
    std::tie(ec, std::ignore) = co_await http::async_write(output, serializer, asio::as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Relayed{ec, false};
  }
  co_return Relayed{};
}

// One direction of an upgraded stream; ends writing towards `to` at its
// end, and throws HalfStopped when it fails.
template <class From, class To>
Task<void> pump_one_way(From& from, To& to, std::function<void()> end_writing) {
  std::vector<char> chunk(pump_buffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::as_tuple(use_awaitable));
      if (wec) throw HalfStopped{};
    }
    if (ec) {
      if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) throw HalfStopped{};
      end_writing();
      co_return;
    }
  }
}

// Both directions of an upgraded connection at once, until both ended or
// one failed.
Task<void> pump_upgraded_connection(TlsStream& client, beast::flat_buffer& client_buffer, beast::tcp_stream& service,
                                    beast::flat_buffer& service_buffer) {
  beast::get_lowest_layer(client).expires_never();
  service.expires_never();
  // What each side's parser read beyond the head belongs to the other side.
  if (client_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(service, client_buffer.data(), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    client_buffer.consume(n);
  }
  if (service_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(client, service_buffer.data(), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    service_buffer.consume(n);
  }
  std::function<void()> end_up = [&] {
    boost::system::error_code ignored;
    service.socket().shutdown(tcp::socket::shutdown_send, ignored);
  };
  std::function<void()> end_down = [&] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(client).socket().shutdown(tcp::socket::shutdown_send, ignored);
  };
  bool failed = false;
  try {
    co_await side_by_side(pump_one_way(client, service, std::move(end_up)),
                          pump_one_way(service, client, std::move(end_down)));
  } catch (const HalfStopped&) {
    failed = true;
  }
  if (failed) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(client).socket().close(ignored);
    service.socket().close(ignored);
  }
}

Task<Result<void>> connect_to(beast::tcp_stream& service, const mesh::rules::FrontTarget& target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  service.expires_after(connect_limit);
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
  auto [ec, at] = co_await service.async_connect(endpoints, asio::as_tuple(use_awaitable));
  if (ec == beast::error::timeout) co_return fail("no answer within 10 seconds");
  if (ec) co_return fail(error_text(ec));
  boost::system::error_code ignored;
  service.socket().set_option(tcp::no_delay(true), ignored);
  service.expires_never();
  co_return Result<void>{};
}

// The buffers a connection reuses for each of its requests: bodies pass
// through `chunk`, and a request's body that comes while its answer may
// already be on its way through `request_chunk` (made when first needed);
// `service` takes what is read from the local service.
struct RelayBuffers {
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(relay_buffer);
  std::unique_ptr<char[]> request_chunk;
  beast::flat_buffer service;
  RelayBuffers() {
    // Reads take what the buffer has room for: without room they take 512 bytes.
    service.reserve(relay_buffer);
  }
  std::span<char> body_chunk() { return {chunk.get(), relay_buffer}; }
  std::span<char> request_body_chunk() {
    if (!request_chunk) request_chunk = std::make_unique_for_overwrite<char[]>(relay_buffer);
    return {request_chunk.get(), relay_buffer};
  }
};

// What became of the local service's answer to one request.
struct Answer {
  // The head of the last answer read.
  std::optional<http::response_parser<http::buffer_body>> parser;
  // The service gave no final answer: its connection failed or closed first.
  boost::system::error_code unanswered;
  // It switched protocols for an upgrade request: the caller joins the two.
  bool switching = false;
  // The final answer is passed on (its head went, or is going, to the client).
  bool passing = false;
  // Passing an answer to the client failed.
  boost::system::error_code failed;
  bool ended_badly() const { return unanswered || failed; }
};

// Reads the local service's answer to `request` and passes it to the
// client: each interim answer (1xx) as soon as it arrives, as a client that
// sent "Expect: 100-continue" waits for one before it sends its body, then
// the final answer with its body as it comes. A switch of protocols for an
// upgrade request stops at its head.
Task<void> pass_answer(beast::tcp_stream& service, beast::flat_buffer& service_buffer, TlsStream& client,
                       const http::request_header<>& request, bool upgrade, std::span<char> chunk, Answer& out) {
  for (;;) {
    auto& answer = out.parser.emplace();
    answer.body_limit(boost::none);
    if (request.method() == http::verb::head) answer.skip(true);
    auto [ec, n] = co_await http::async_read_header(service, service_buffer, answer, asio::as_tuple(use_awaitable));
    if (ec) {
      out.unanswered = ec;
      co_return;
    }
    const unsigned status = answer.get().result_int();
    if (status == 101 && upgrade) {
      out.switching = true;
      co_return;
    }
    if (status < 100 || status >= 200 || status == 101) break;
    // HTTP/1.0 knows no interim answers.
    if (request.version() < 11) continue;
    http::response<http::empty_body> interim{answer.get().base()};
    auto [wec, wn] = co_await http::async_write(client, interim, asio::as_tuple(use_awaitable));
    if (wec) {
      out.failed = wec;
      co_return;
    }
  }
  out.passing = true;
  auto& answer = *out.parser;
  http::serializer<false, http::buffer_body> to_client{answer.get()};
  const Relayed passed = co_await relay_body(service, service_buffer, answer, client, to_client, chunk);
  out.failed = passed.error;
}

// Waits, at most `service_close_limit`, for the local service to close a
// connection that it said it closes after its answer. The side that closes
// first keeps the closed connection's TIME_WAIT entry; kept on the front's
// side, thousands of them slow down each new connection to the service.
Task<void> await_service_close(beast::tcp_stream& service) {
  service.expires_after(service_close_limit);
  char rest = 0;
  auto [ec, n] = co_await service.async_read_some(asio::buffer(&rest, 1), asio::as_tuple(use_awaitable));
  (void)ec;
  (void)n;
}

// One request of the client, passed on; false when the client connection
// is to end afterwards.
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

  beast::tcp_stream service(co_await asio::this_coro::executor);
  auto connected = co_await connect_to(service, front->target);
  if (!connected) {
    const std::string message = fmt::format("nothing answers at {}: {}", target, connected.error().text());
    co_return co_await answer_error(http::status::bad_gateway, message);
  }
  // The request goes on as it was received, but for its headers; one
  // connection a request, so the service is told to close it.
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
      co_await pass_answer(service, service_buffer, client, head.base(), upgrade, relay.body_chunk(), answer);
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
      co_await pass_answer(service, service_buffer, client, head.base(), upgrade, relay.body_chunk(), answer);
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
  // The answer and the request went whole; the service closes first when it said it would.
  if (!sent.failed() && !answer.parser->get().keep_alive()) co_await await_service_close(service);
  // A request whose body did not go whole leaves nothing to read the next one from.
  co_return keep_alive && !sent.failed() && !answer.parser->get().need_eof();
}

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

struct Listener {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<bool> ended;
};

std::string listen_text(const proto::IpAddr& ip) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), front_port)
                    : fmt::format("{}:{}", ip.to_string(), front_port);
}

Result<std::shared_ptr<tcp::acceptor>> bind_listener(const asio::any_io_executor& executor, const proto::IpAddr& ip) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address(ip.to_string(), ec), front_port);
  if (!ec) acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

// Fronts the admins chose for this machine, in the rules' order.
std::vector<proto::Front> chosen_fronts(const mesh::rules::Document& rules, const proto::Bytes32& me) {
  std::vector<proto::Front> out;
  for (const auto& chosen : rules.fronts)
    if (chosen.machine == me) out.push_back(proto::Front{chosen.front.name, chosen.front.to, chosen.front.host});
  return out;
}

bool same_serving(const proto::Serving& a, const proto::Serving& b) {
  return proto::encode_body(a) == proto::encode_body(b);
}

Task<void> wait_changed(Watch<std::uint64_t>::Reader& rules, Watch<std::vector<proto::IpAddr>>::Reader& own) {
  const auto rules_changed = [&]() -> Task<void> { (void)co_await rules.changed(); };
  const auto own_changed = [&]() -> Task<void> { (void)co_await own.changed(); };
  (void)co_await detail::race_first(rules_changed(), own_changed());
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
    auto [ec, socket] = co_await acceptor->async_accept(peer, asio::as_tuple(use_awaitable));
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

Task<void> run_https_front(FrontInputs inputs) {
  const auto certs = std::make_shared<Certs>(https_folder(inputs.state_dir) / "machine.pem");
  auto tls = make_front_tls_config(certs);
  if (!tls) {
    https_log().warn("HTTPS front: {}", tls.error().text());
    co_return;
  }
  auto state = std::make_shared<FrontState>();
  state->tls = std::move(*tls);
  auto executor = co_await asio::this_coro::executor;
  const proto::Bytes32 me = inputs.client.endpoint->id();
  auto rules_changes = inputs.keeper->changes.reader();
  auto own_changes = inputs.own.reader();
  std::map<proto::IpAddr, Listener> listeners;
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::optional<std::string> check_problem;
  std::optional<proto::Serving> reported;
  std::chrono::steady_clock::time_point reported_at{};
  struct CloseAll {
    std::map<proto::IpAddr, Listener>& listeners;
    ~CloseAll() {
      for (auto& entry : listeners) {
        boost::system::error_code ignored;
        entry.second.acceptor->close(ignored);
      }
    }
  } close_all{listeners};

  for (;;) {
    (void)rules_changes.get();
    const auto held = mesh::rules::keeper_rules(*inputs.keeper);
    auto local = read_serve_file(inputs.state_dir);
    if (!local) {
      https_log().warn("HTTPS front: {}", local.error().text());
      local = std::vector<proto::Front>{};
    }
    const bool admins = admins_choose(inputs.state_dir);
    MergedFronts merged;
    std::optional<std::string> problem;
    if (!held) {
      if (!local->empty()) problem = std::string(mesh::https::needs_signed_rules);
    } else if (held->document.https.on) {
      const auto& rules = held->document;
      const auto names = mesh::https::machine_certificate_names(rules, me, mesh::rules::unix_now_ms());
      auto offers = read_subnet_list(inputs.state_dir, subnet_offers_file);
      const auto chosen = chosen_fronts(rules, me);
      merged = merge_fronts(*local, chosen, admins, names, rules, me,
                            offers ? std::span<const proto::Subnet>(*offers) : std::span<const proto::Subnet>());
      if (!merged.served.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (!last_check || now - *last_check >= certificate_check_interval) {
          last_check = now;
          auto loaded = certs->reload();
          check_problem = !loaded ? std::optional<std::string>(loaded.error().text())
                          : *loaded ? std::nullopt
                                    : std::optional<std::string>("no certificate yet; an admin's app signs it");
        }
        problem = check_problem;
      }
    } else if (!local->empty()) {
      problem = "HTTPS is off in this network";
    }
    {
      std::unique_lock lock(state->mutex);
      state->served = merged.served;
    }
    const auto addresses = own_changes.get();
    if (merged.served.empty()) {
      for (auto& entry : listeners) {
        boost::system::error_code ignored;
        entry.second.acceptor->close(ignored);
      }
      listeners.clear();
    } else {
      std::erase_if(listeners, [&](auto& entry) {
        const bool gone = std::find(addresses.begin(), addresses.end(), entry.first) == addresses.end();
        if (gone) {
          boost::system::error_code ignored;
          entry.second.acceptor->close(ignored);
        }
        return gone || *entry.second.ended;
      });
      if (addresses.empty() && !problem)
        problem = "the private network is not up on this machine: Quorvel's network service has to run here";
      for (const auto& ip : addresses) {
        if (listeners.contains(ip)) continue;
        auto bound = bind_listener(executor, ip);
        if (!bound) {
          if (!problem) problem = fmt::format("port 443 on {}: {}", ip.to_string(), bound.error().text());
          continue;
        }
        https_log().info("serving HTTPS on {}", listen_text(ip));
        Listener listener{*bound, std::make_shared<bool>(false)};
        asio::co_spawn(
            executor,
            [](std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<FrontState> front,
               std::shared_ptr<TaskGroup> connections, std::shared_ptr<bool> ended) -> Task<void> {
              co_await accept_front_connections(std::move(acceptor), std::move(front), std::move(connections));
              *ended = true;
            }(listener.acceptor, state, inputs.tasks, listener.ended),
            asio::detached);
        listeners.emplace(ip, std::move(listener));
      }
    }

    proto::Serving serving{admins, std::move(merged.report), std::move(problem)};
    const auto now = std::chrono::steady_clock::now();
    const bool same = reported && same_serving(*reported, serving);
    if (!same || now - reported_at >= report_interval) {
      if (!same) {
        if (auto wrote = write_serving_file(inputs.state_dir, serving); !wrote)
          https_log().warn("HTTPS front: {}", wrote.error().text());
        if (serving.problem) https_log().warn("HTTPS front: {}", *serving.problem);
      }
      mesh::RulesClient client = inputs.client;
      client.limit = report_limit;
      proto::HttpsRequest request = proto::https_request::Serving{serving};
      auto answer = co_await mesh::https::ask_https(client, std::move(request));
      if (!answer) {
        https_log().debug("could not tell the control plane what is served: {}", answer.error().text());
      } else if (!std::holds_alternative<proto::https_answer::Done>(*answer)) {
        https_log().debug("could not tell the control plane what is served: the control plane answered something else");
      }
      reported = std::move(serving);
      reported_at = now;
    }
    (void)co_await with_timeout(pass_interval, wait_changed(rules_changes, own_changes));
  }
}

}  // namespace quorvel::daemon::https
