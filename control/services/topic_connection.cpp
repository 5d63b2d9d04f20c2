/*
 * Serves the connection of one peer to a topic service, with several request streams at once. The
 * first request is read in the connection's own coroutine; it and every later stream then run as
 * tasks of a group, each holding one place of a semaphore that bounds how many are open. A watcher
 * task ends the accept loop when the connection closes, and a connection with nothing being served
 * is closed after a quiet spell. The last function words the answer for a request that this
 * version cannot read.
 */
#include "control/services/topic_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/semaphore.hpp"
#include "base/timeout.hpp"
#include "base/task_group.hpp"
#include "control/server/caller.hpp"
#include "control/server/frames.hpp"
#include "control/server/request_stream.hpp"
#include "control/store/devices.hpp"

#include <fmt/format.h>

namespace quorvel::services {

namespace asio = boost::asio;

namespace {

// Used twice: for the wait for a next stream, and for the wait for that stream's frame.
inline constexpr auto next_request_limit = std::chrono::seconds(30);

// Takes the service by reference, so the service must outlive every task. A failure is only logged
// here; it does not end the connection or the other streams.
Task<void> serve_one(server::ControlServer server, proto::EndpointId peer, const TopicService& service,
                     std::unique_ptr<SendStream> send, std::vector<std::uint8_t> body) {
  auto served = co_await service.serve(server, peer, std::move(body), *send);
  if (!served) log_for(service.log_target).info("{}: {}", service.ended, served.error().text());
}

// A later stream: its frame within 30 seconds, then as the first.
Task<void> read_and_serve(server::ControlServer server, proto::EndpointId peer, const TopicService& service,
                          p2p::QuicBiStream stream, Semaphore::Permit permit) {
  auto body = co_await server::recv_frame_with_timeout(server.clock(), *stream.recv, service.max_bytes,
                                                       next_request_limit);
  if (!body) {
    const auto& why = body.error();
    const std::string text = std::holds_alternative<server::TimedOut>(why)
                                 ? deadline_elapsed().text()
                                 : std::get<proto::FrameError>(why).text();
    log_for(service.log_target).info("{} request failed: {}", service.label, text);
    co_return;
  }
  // A stream carries one request, so the receiving side is let go before serving, which may last
  // long.
  stream.recv.reset();
  auto serve = serve_one(server, peer, service, std::move(stream.send), std::move(*body));
  co_await std::move(serve);
  (void)permit;
}

// The body was already read with the connection's first request, so only the serving is left. The
// permit is a parameter in order to live as long as the coroutine: its place is freed when serving
// ends, not before.
Task<void> first_and_serve(server::ControlServer server, proto::EndpointId peer, const TopicService& service,
                           std::unique_ptr<SendStream> send, std::vector<std::uint8_t> body,
                           Semaphore::Permit permit) {
  auto serve = serve_one(server, peer, service, std::move(send), std::move(body));
  co_await std::move(serve);
  (void)permit;
}

// Ends the streams of the connection once it is closed.
Task<void> end_with(std::shared_ptr<p2p::Connection> conn, std::shared_ptr<Semaphore> places,
                    std::shared_ptr<TaskGroup> streams) {
  co_await conn->closed();
  // Wakes an accept loop that waits for a place: acquire then gives no permit and the loop ends.
  places->close();
  streams->close();
}

// The io_context behind the executor a connection is served on (the
// router's strand of the program's io_context).
asio::io_context* io_of(const asio::any_io_executor& executor) {
  // target gives a pointer only when the stored executor has exactly the named type, so each shape
  // is tried in turn. A strand over any_io_executor hides another executor, which is looked into
  // by recursion; anything else gives null.
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return &strand->get_inner_executor().context();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_of(strand->get_inner_executor());
  return nullptr;
}

}  // namespace

// Reads the variable-length number at the front of a body: seven bits per byte, lowest first, with
// the high bit set while more follow. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. An empty body,
// or one that stops before the number ends, gives nothing.
std::optional<std::uint32_t> leading_index(std::span<const std::uint8_t> body) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < body.size() && i < 10; ++i) {
    const std::uint64_t part = body[i] & 0x7F;
    // The tenth byte is shifted by 63, so only its lowest bit still fits in 64 bits.
    if (i == 9 && part > 1) return std::nullopt;
    value |= part << (7 * i);
    if ((body[i] & 0x80) == 0) {
      if (value > 0xFFFF'FFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

Task<void> serve_topic_connection(server::ControlServer server, std::shared_ptr<p2p::Connection> conn,
                                  const TopicService& service) {
  const proto::EndpointId peer = conn->remote_id();
  // Held in a local until the coroutine returns, so the admission spans the whole time the
  // connection is served.
  auto admission = server::admit_connection(server.limits(), peer, server::device_exists(server, peer), conn);
  if (!admission) {
    conn->close(server::too_many_connections_code, server::too_many_connections);
    co_return;
  }
  auto first = co_await server::accept_request(server.clock(), conn, service.label, service.max_bytes,
                                               service.log_target);
  if (!first) co_return;

  const auto executor = co_await asio::this_coro::executor;
  asio::io_context* io = io_of(executor);
  if (!io) {
    // Without an io_context to spread streams on, the connection serves its first request only.
    auto serve = serve_one(server, peer, service, std::move(first->send), std::move(first->body));
    co_await std::move(serve);
    co_return;
  }
  auto streams = std::make_shared<TaskGroup>(*io);
  auto places = std::make_shared<Semaphore>(max_topic_streams);
  // Nobody else has the new semaphore yet, so a place is free as long as max_topic_streams is at
  // least 1; the dereference below relies on that.
  auto place = places->try_acquire();
  streams->spawn(first_and_serve(server, peer, service, std::move(first->send), std::move(first->body),
                                 std::move(*place)),
                 "topic stream");
  // Counts as one task of the group, which the idle check below allows for.
  streams->spawn(end_with(conn, places, streams), "topic connection end");

  for (;;) {
    // The place is taken before a stream is accepted, so when all are in use further streams wait
    // until one ends.
    auto permit = co_await places->acquire();
    if (!permit) break;
    auto next = co_await server::next_stream_with_timeout(server.clock(), *conn, next_request_limit);
    if (!next) {
      // Any error other than a timeout means that no more streams will come.
      if (!std::holds_alternative<server::TimedOut>(next.error())) break;
      // Only the watcher of the connection's end runs: nothing is being served.
      if (streams->size() <= 1) {
        conn->close(server::idle_code, server::idle_reason);
        break;
      }
      // Something is still being served, perhaps a long watch, so the quiet time is no reason to
      // close. The permit is given back here and taken anew on the next round.
      continue;
    }
    streams->spawn(read_and_serve(server, peer, service, std::move(*next), std::move(*permit)), "topic stream");
  }
  streams->close();
  // Waits for the tasks, as they use the service by reference and must not outlast this call.
  co_await streams->join();
}

}  // namespace quorvel::services

namespace quorvel::services {

// Tells two cases apart by the request's leading number: one past the known names means the peer
// is newer, while a known or unreadable one means the body itself could not be read.
proto::ControlError topic_unknown_request_answer(const server::ControlServer& server, const proto::EndpointId& peer,
                                                 std::string_view protocol, std::span<const std::string_view> names,
                                                 std::span<const std::uint8_t> body, std::string_view decode_error) {
  const auto kind = leading_index(body);
  std::string name = "not enrolled";
  std::string version = "unknown";
  {
    // The lock covers only the lookup and is released before logging. If the lookup fails or finds
    // no device, the defaults above stand.
    auto locked = server.lock_store();
    auto device = store::store_get_device(locked, peer);
    if (device && *device) {
      name = (*device)->device.name;
      if ((*device)->version && !(*device)->version->empty()) version = *(*device)->version;
    }
  }
  // With three names, numbers 0 to 2 are known and 3 is the first that counts as newer. The same
  // test keeps names[*kind] within bounds.
  const bool newer = kind && *kind >= names.size();
  std::string kind_text = "unreadable";
  if (kind) kind_text = newer ? fmt::format("#{} (unknown to this version)", *kind) : std::string(names[*kind]);
  log_for("quorvel_control")
      .info(
          "cannot read a request from another version of Quorvel: {} device={} name={} version={} protocol={} kind={}",
          decode_error, server::short_id(peer), name, version, protocol, kind_text);
  const std::string who = version == "unknown" ? "this device" : fmt::format("Quorvel {} on this device", version);
  std::string message =
      newer ? fmt::format("the control plane (Quorvel {}) is older than {} and does not know its {} request {}: the "
                          "control plane needs an update",
                          server::server_version, who, protocol, kind_text)
            : fmt::format("the control plane (Quorvel {}) cannot read the {} request {} from {}: update Quorvel on "
                          "this device (or the control plane, if it is the older one)",
                          server::server_version, protocol, kind_text, who);
  return proto::ControlError{proto::ControlErrorCode::UnsupportedVersion, std::move(message)};
}

}  // namespace quorvel::services
