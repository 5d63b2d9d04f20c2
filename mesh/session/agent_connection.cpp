/*
 * Connects to a machine's agent and opens streams on that connection. A connection is handed out
 * only after its proof has succeeded, and is tracked from then on. The time limit and the wording
 * of connect errors are laid around this by a second function. Streams are wrapped according to
 * the protocol the connection settled on, so callers need not know which one it was.
 */
#include "mesh/session/agent_connection.hpp"

#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/halves.hpp"
#include "mesh/packed_stream.hpp"
#include "mesh/peer_proof.hpp"

namespace quorvel::mesh::session {

Task<Result<std::shared_ptr<p2p::Connection>>> connect_agent(std::shared_ptr<p2p::Endpoint> endpoint,
                                                              const p2p::EndpointId& machine,
                                                              std::optional<std::uint64_t> stream_window) {
  p2p::ConnectOptions options;
  // The packed protocol is asked for first and the plain one offered beside it; open_agent_stream
  // later reads the outcome from the connection.
  options.more_protocols = {std::string(plain_agent_protocol)};
  options.stream_window_bytes = stream_window;
  std::string protocol(packed_agent_protocol);
  auto connection = co_await endpoint->connect(machine, std::move(protocol), std::move(options));
  if (!connection) co_return fail(Error(connection.error().text()));
  // A failed proof has closed the connection with 4033 already.
  if (auto proved = co_await prove_connection(endpoint, *connection); !proved)
    co_return fail(std::move(proved).error());
  // The connection-halves reports then show this side of the connection too.
  const auto executor = co_await boost::asio::this_coro::executor;
  track_connection(*endpoint, executor, *connection);
  co_return std::move(*connection);
}

// The machine is held by reference and read again after the connect, so the caller must keep it
// alive until the task ends.
Task<Result<std::shared_ptr<p2p::Connection>>> reach_agent(std::shared_ptr<p2p::Endpoint> endpoint,
                                                            const p2p::EndpointId& machine,
                                                            std::chrono::nanoseconds limit,
                                                            std::optional<std::uint64_t> stream_window) {
  const std::string id = crypto::format_endpoint_id(machine);
  // A limit too large for the clock leaves the connect unbounded.
  const bool bounded = limit < std::chrono::hours(24 * 365 * 100);
  Result<std::shared_ptr<p2p::Connection>> reached = fail("not connected");
  if (bounded) {
    reached = co_await with_timeout(std::chrono::duration_cast<Duration>(limit),
                                    connect_agent(endpoint, machine, stream_window));
    // The kind alone is not enough, since the connect may report a timeout of its own. Only the
    // deadline's exact message gets the short text below; other errors go through
    // agent_connect_error.
    if (!reached && reached.error().kind() == ErrorKind::timed_out &&
        reached.error().message() == deadline_elapsed().message())
      co_return fail("timed out connecting to " + id);
  } else {
    reached = co_await connect_agent(endpoint, machine, stream_window);
  }
  if (!reached) co_return fail(agent_connect_error(machine, reached.error()));
  co_return std::move(*reached);
}

Task<Result<BiStream>> open_agent_stream(p2p::Connection& connection, p2p::QuicSendStream*& beneath) {
  auto stream = co_await connection.open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  // Taken before the move, which empties stream->send. The pointer owns nothing, and is left
  // untouched when opening fails.
  beneath = stream->send.get();
  BiStream pair{std::move(stream->send), std::move(stream->recv)};
  co_return pack_streams(connection.protocol(), std::move(pair));
}

Task<Result<BiStream>> open_agent_stream(p2p::Connection& connection) {
  p2p::QuicSendStream* beneath = nullptr;
  // Awaited here instead of passing the task on, because the inner coroutine writes to this
  // frame's local variable.
  co_return co_await open_agent_stream(connection, beneath);
}

}  // namespace quorvel::mesh::session
