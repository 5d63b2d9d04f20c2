#include "mesh/port_forward.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>

#include "base/clock.hpp"
#include "base/semaphore.hpp"
#include "base/socket_open.hpp"
#include "base/timeout.hpp"
#include "mesh/forward.hpp"
#include "mesh/forward_pump.hpp"
#include "mesh/halves.hpp"
#include "mesh/peer_proof.hpp"
#include "p2p/connection_strand.hpp"

namespace quorvel::mesh {

namespace {

using boost::asio::ip::tcp;
constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

constexpr auto forward_limit = std::chrono::seconds(20);
// A wake follows a change of the rules as this computer heard of it; the
// machine hears of the same change from the control plane on its own and
// may do so a moment later, so a refusal right after a wake is asked again
// after these pauses (about 16 seconds in all) before it stands.
constexpr std::array<std::chrono::milliseconds, 6> asks_after_wake = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::seconds(1),
    std::chrono::seconds(2),        std::chrono::seconds(4),        std::chrono::seconds(8)};
constexpr auto answers_limit = std::chrono::milliseconds(200);
constexpr std::string_view no_answer_text = "the machine does not answer; if it is online, it may need a newer Quorvel";
constexpr std::uint8_t opening_tcp = 1;
// The machine resets a stream with this code when nothing listens on the
// port it was to connect to.
constexpr std::uint64_t nothing_listens_code = 1;

ForwardError refusal(std::string text) { return {ForwardError::Kind::refusal, std::move(text)}; }
ForwardError failure(std::string text) { return {ForwardError::Kind::failure, std::move(text)}; }

void close_done(p2p::Connection& conn) {
  if (!conn.close_reason()) conn.close(0, "done");
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

ForwardError explain_forward_close(std::uint16_t port, const p2p::CloseReason& reason) {
  if (reason.kind == p2p::CloseReason::Kind::application && reason.code == 403) {
    return refusal(fmt::format("you may not use port {} of this machine; an admin can allow it with a rule", port));
  }
  if (reason.kind == p2p::CloseReason::Kind::application && reason.code == 429) {
    return failure("too many connections to this machine are open");
  }
  return failure("lost the machine: " + reason.text());
}

Task<expected<std::shared_ptr<p2p::Connection>, ForwardError>> open_forward_connection(
    std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine, std::uint16_t port,
    std::optional<std::string> host) {
  using Out = expected<std::shared_ptr<p2p::Connection>, ForwardError>;
  const auto deadline = std::chrono::steady_clock::now() + forward_limit;
  std::string protocol(host ? behind_forward_protocol : port_forward_protocol);

  auto connecting = endpoint->connect(machine, std::move(protocol));
  auto connected = co_await with_timeout(forward_limit, std::move(connecting));
  if (!connected) {
    if (connected.error() == deadline_elapsed()) co_return Out(unexpect, failure(std::string(no_answer_text)));
    co_return Out(unexpect, failure("cannot reach the machine: " + connected.error().text()));
  }
  auto conn = std::move(*connected);
  auto proved = co_await prove_connection(endpoint, conn);
  if (!proved) {
    close_done(*conn);
    co_return Out(unexpect, refusal(proved.error().text()));
  }
  // The connection map shows this computer's half of it too.
  track_connection(*endpoint, co_await boost::asio::this_coro::executor, conn);

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto asking = ask_forward(*conn, port, std::move(host));
  auto asked = co_await with_timeout(std::max(left, std::chrono::milliseconds(0)), std::move(asking));
  if (!asked) {
    if (asked.error() == deadline_elapsed()) {
      close_done(*conn);
      co_return Out(unexpect, failure(std::string(no_answer_text)));
    }
    if (auto why = conn->close_reason()) co_return Out(unexpect, explain_forward_close(port, *why));
    close_done(*conn);
    co_return Out(unexpect, failure("cannot reach the machine: " + asked.error().text()));
  }
  if (auto* refused = std::get_if<ForwardRefused>(&*asked)) {
    close_done(*conn);
    co_return Out(unexpect, refusal(std::move(refused->text)));
  }
  co_return Out(std::move(conn));
}

// ---- the local listener ----

struct ForwardHandle::State {
  State(boost::asio::strand<boost::asio::any_io_executor> s, std::shared_ptr<p2p::Endpoint> e, p2p::EndpointId m,
        std::optional<std::string> h, std::uint16_t p)
      : strand(s), acceptor(s), endpoint(std::move(e)), machine(m), host(std::move(h)), port(p) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<p2p::Endpoint> endpoint;
  p2p::EndpointId machine;
  std::optional<std::string> host;
  std::uint16_t port;
  std::uint16_t local_port = 0;
  Watch<ForwardStatus> status;
  // The machine's side, shared by the forwarded connections while it lasts;
  // one of them opens it at a time.
  std::shared_ptr<p2p::Connection> conn;
  Semaphore opening{1};
  // Counts the wakes: the asking that follows one gives way to the next.
  std::uint64_t wakes = 0;
  // Each accepted connection and the strand its socket is used on: this
  // one until its bytes move, then the machine's connection's own.
  std::map<std::shared_ptr<tcp::socket>, boost::asio::any_io_executor> sockets;
  bool stopped = false;

  void publish(const std::function<void(ForwardStatus&)>& change) {
    auto now = status.reader().get();
    change(now);
    status.set_if_changed(std::move(now));
  }

  // Runs on the strand.
  void stop_now() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& entry : sockets) {
      boost::asio::dispatch(entry.second, [socket = entry.first] { close_socket(*socket); });
    }
    sockets.clear();
    if (conn) close_done(*conn);
    conn.reset();
    opening.close();
    status.close();
  }
};

namespace {

using State = ForwardHandle::State;

// A machine that closes the forward's connection because its rules no
// longer let this device use the port: said at once, not at the next
// connection. Any other close (idle) is taken again when needed.
Task<void> watch_refusal(std::shared_ptr<State> state, std::shared_ptr<p2p::Connection> conn) {
  const p2p::CloseReason why = co_await conn->closed();
  if (state->stopped || state->conn != conn) co_return;
  auto error = explain_forward_close(state->port, why);
  if (error.kind != ForwardError::Kind::refusal) co_return;
  state->conn.reset();
  state->publish([&](ForwardStatus& s) { s.error = std::move(error); });
}

Task<Result<std::shared_ptr<p2p::Connection>>> machine_side(std::shared_ptr<State> state) {
  auto permit = co_await state->opening.acquire();
  if (!permit) co_return fail("the forward stopped");
  if (state->conn && !state->conn->close_reason()) co_return state->conn;
  auto opened = co_await open_forward_connection(state->endpoint, state->machine, state->port, state->host);
  if (state->stopped) {
    if (opened) close_done(**opened);
    co_return fail("the forward stopped");
  }
  if (!opened) {
    auto error = std::move(opened).error();
    std::string text = error.text;
    state->publish([&](ForwardStatus& s) { s.error = std::move(error); });
    co_return fail(std::move(text));
  }
  state->conn = *opened;
  state->publish([](ForwardStatus& s) {
    s.error.reset();
    s.reached = true;
  });
  boost::asio::co_spawn(state->strand, watch_refusal(state, state->conn), boost::asio::detached);
  co_return state->conn;
}

// Asks for the machine's side at once, so that the forward tells what it
// would meet before a program connects.
Task<void> reach_machine_side(std::shared_ptr<State> state) { (void)co_await machine_side(std::move(state)); }

// After a wake: asks until the machine lets this computer in, says
// something other than no, or the pauses are over; a later wake or the
// forward's end takes over.
Task<void> reach_after_wake(std::shared_ptr<State> state, std::uint64_t wake) {
  for (std::size_t pause = 0;; ++pause) {
    auto reached = co_await machine_side(state);
    if (reached || state->stopped || state->wakes != wake || pause == asks_after_wake.size()) co_return;
    const auto error = state->status.reader().get().error;
    if (!error || error->kind != ForwardError::Kind::refusal) co_return;
    co_await real_clock().sleep(asks_after_wake[pause]);
    if (state->stopped || state->wakes != wake) co_return;
  }
}

// Runs on the connection's strand, where the stream's reads and writes
// happen in place; the socket is used there only from now on, and closed
// there at the end.
Task<void> pump(p2p::QuicBiStream stream, std::shared_ptr<tcp::socket> socket, bool& nothing_answers) {
  std::atomic<std::uint64_t> received{0}, written{0};
  const bool clean = co_await pump_forward_bytes(*stream.recv, *stream.send, *socket, received, written);
  nothing_answers = !clean && received == 0 && stream.recv->reset_code() == nothing_listens_code;
  if (!clean) {
    (void)stream.send->reset(2);
    (void)stream.recv->stop(2);
  }
  close_socket(*socket);
}

Task<void> carry(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket) {
  state->publish([](ForwardStatus& s) { ++s.open; });
  bool handed_over = false;
  auto conn = co_await machine_side(state);
  if (conn) {
    auto stream = co_await (*conn)->open_bi_stream();
    if (stream) {
      const std::array<std::uint8_t, 1> opening{opening_tcp};
      auto sent = co_await write_all(*stream->send, opening);
      auto at = state->sockets.find(socket);
      if (sent && at != state->sockets.end()) {
        state->publish([](ForwardStatus& s) { ++s.carried; });
        at->second = p2p::connection_strand(**conn);
        handed_over = true;
        bool nothing_answers = false;
        co_await p2p::on_connection_strand(**conn, pump(std::move(*stream), socket, nothing_answers));
        if (!state->stopped) state->publish([&](ForwardStatus& s) { s.nothing_answers = nothing_answers; });
      }
    } else if (auto why = (*conn)->close_reason()) {
      auto error = explain_forward_close(state->port, *why);
      state->publish([&](ForwardStatus& s) { s.error = std::move(error); });
    }
  }
  if (!handed_over) close_socket(*socket);
  state->sockets.erase(socket);
  if (!state->stopped) state->publish([](ForwardStatus& s) { --s.open; });
}

Task<void> accept_loop(std::shared_ptr<State> state) {
  while (!state->stopped) {
    auto [error, socket] = co_await accept_socket(state->acceptor, state->strand);
    if (state->stopped || error == boost::asio::error::operation_aborted) break;
    if (error) continue;  // a connection that went before it was taken, out of descriptors
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    boost::system::error_code ignored;
    client->set_option(tcp::no_delay(true), ignored);
    state->sockets.emplace(client, state->strand);
    boost::asio::co_spawn(state->strand, carry(state, client), boost::asio::detached);
  }
}

Task<bool> connects(tcp::endpoint to) {
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  co_return !co_await connect_socket(socket, to);
}

// Whether something answers on the port, on 127.0.0.1 or on ::1.
Task<bool> answers_on(std::uint16_t port) {
  for (auto address : {boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                       boost::asio::ip::address(boost::asio::ip::address_v6::loopback())}) {
    auto tried = co_await with_timeout(answers_limit, connects(tcp::endpoint(address, port)));
    if (tried && *tried) co_return true;
  }
  co_return false;
}

boost::system::error_code listen_on(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code error;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), port);
  error = open_socket(acceptor, at.protocol());
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(tcp::socket::max_listen_connections, error);
  if (error) acceptor.close(ignored);
  return error;
}

std::string in_use_text(std::uint16_t port) {
  return fmt::format("port {} on this computer is used by another program", port);
}

}  // namespace

ForwardHandle::ForwardHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
ForwardHandle::ForwardHandle(ForwardHandle&&) noexcept = default;
ForwardHandle& ForwardHandle::operator=(ForwardHandle&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
ForwardHandle::~ForwardHandle() { stop(); }

p2p::SocketAddr ForwardHandle::local() const { return p2p::SocketAddr::loopback_v4(state_->local_port); }
Watch<ForwardStatus>& ForwardHandle::status() { return state_->status; }

void ForwardHandle::stop() {
  if (!state_) return;
  boost::asio::post(state_->strand, [state = state_] { state->stop_now(); });
}

void ForwardHandle::wake() {
  if (!state_) return;
  boost::asio::post(state_->strand, [state = state_] {
    if (state->stopped) return;
    const bool gone = !state->conn || state->conn->close_reason().has_value();
    if (!gone && !state->status.reader().get().error) return;
    state->conn.reset();
    boost::asio::co_spawn(state->strand, reach_after_wake(state, ++state->wakes), boost::asio::detached);
  });
}

Task<Result<ForwardHandle>> listen_local_port(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine,
                                              std::optional<std::string> host, std::uint16_t port,
                                              std::optional<std::uint16_t> local_port) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto state = std::make_shared<State>(strand, std::move(endpoint), machine, std::move(host), port);
  if (local_port && *local_port != 0) {
    const std::uint16_t p = *local_port;
    const bool taken = co_await answers_on(p);
    if (taken) co_return fail(in_use_text(p));
    auto error = listen_on(state->acceptor, p);
    if (error == boost::asio::error::access_denied) {
      co_return fail(fmt::format("this computer does not let you use port {}; choose one above 1023", p));
    }
    if (error == boost::asio::error::address_in_use) co_return fail(in_use_text(p));
    if (error) co_return fail(fmt::format("listening on port {} of this computer: {}", p, error.message()));
  } else if (local_port) {
    auto error = listen_on(state->acceptor, 0);
    if (error) co_return fail(fmt::format("listening on port 0 of this computer: {}", error.message()));
  } else {
    const bool taken = co_await answers_on(port);
    if (taken || listen_on(state->acceptor, port)) {
      auto error = listen_on(state->acceptor, 0);
      if (error) co_return fail("listening on this computer: " + error.message());
    }
  }
  boost::system::error_code ignored;
  state->local_port = state->acceptor.local_endpoint(ignored).port();
  boost::asio::co_spawn(state->strand, accept_loop(state), boost::asio::detached);
  boost::asio::co_spawn(state->strand, reach_machine_side(state), boost::asio::detached);
  co_return ForwardHandle(state);
}

}  // namespace quorvel::mesh
