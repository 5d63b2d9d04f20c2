/*
 * Serves one request about the signed rules on each connection. serve_trust_connection admits the
 * peer, picks a size limit from who it is, reads the one request under a deadline and then splits
 * the path: a Watch takes over the stream, and any other request goes through handle_trust_request
 * to a single answer frame. The limit has to be chosen before the read, because it bounds the
 * frame that is about to arrive. Caller rights are looked up again when the request is handled, so
 * a large limit grants nothing but size.
 */
#include "control/signed/trust_server.hpp"

#include "base/timeout.hpp"
#include "control/signed/handlers.hpp"
#include "control/signed/rules_watch.hpp"
#include "proto/frame.hpp"

namespace quorvel::signed_rules {

namespace {

using namespace std::chrono_literals;

// Covers opening the stream, reading the frame and decoding it together, so a peer that connects
// and never opens a stream runs into it too.
constexpr auto request_wait = 30s;
constexpr auto answer_wait = 300s;
constexpr auto stop_wait = 5s;

// Keeps the stream next to the decoded request, because the answer goes back on the stream that
// the request came in on.
struct Request {
  p2p::QuicBiStream stream;
  TrustRequest request;
};

// Each step ends the read with its own error, converted to the common error type, so the caller
// has one result to check for a missing stream, a bad frame or a body that does not decode.
Task<Result<Request>> read_request(std::shared_ptr<p2p::Connection> conn, std::size_t limit) {
  auto stream = co_await conn->accept_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto body = co_await proto::read_frame(*stream->recv, limit);
  if (!body) co_return fail(body.error().to_error());
  auto request = decode_trust_request(*body);
  if (!request) co_return fail(proto::to_error(request.error()));
  co_return Request{std::move(*stream), std::move(*request)};
}

}  // namespace

Task<void> TrustServer::accept(std::shared_ptr<p2p::Connection> conn) {
  co_await serve_trust_connection(server_, std::move(conn));
}

// Goes from the caller's own record to the stored rules and then to the recovery proof, and stops
// at the first yes. An unknown device gets the small limit.
bool allows_large_requests(const ControlServer& server, const Bytes32& id) {
  auto caller = caller_device(server, id);
  if (!caller) return false;
  if (caller->status == Status::Active && caller->person && caller->admin) return true;
  {
    auto store = server.lock_store();
    auto known = store::store_load_trust(store, caller->network);
    // With signed rules in place an active device passes at once, while a device in another status
    // must be among the signers.
    if (known && *known && (caller->status == Status::Active || in_signers(**known, id))) return true;
  }
  if (recovering_key(server, id)) return true;
  // The store lock was given up before recovering_key ran, so the rules are loaded afresh here.
  auto store = server.lock_store();
  auto known = store::store_load_trust(store, caller->network);
  return known && *known && is_admin_by_rules(**known, *caller);
}

Reply handle_trust_request(const ControlServer& server, const Bytes32& id, const TrustRequest& request) {
  auto caller = QV_REFUSAL_TRY(caller_device(server, id));
  return std::visit(
      [&](const auto& r) -> Reply {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Get>) {
          auto store = server.lock_store();
          return serve_get(server, store, caller, r.after);
        } else if constexpr (std::is_same_v<R, Watch>) {
          // serve_trust_connection takes a Watch out before it calls this function, so this branch
          // answers only other callers. It also keeps Watch out of the final else, which reads
          // r.binding.
          return refused(proto::ControlErrorCode::Invalid, "a watch is not a question");
        } else if constexpr (std::is_same_v<R, Propose>) {
          return serve_propose(server, caller, r.versions);
        } else if constexpr (std::is_same_v<R, ClaimRequest>) {
          return serve_claim(server, caller, r.claim);
        } else if constexpr (std::is_same_v<R, Refuse>) {
          return serve_refuse(server, caller, r.device);
        } else if constexpr (std::is_same_v<R, OfferRules>) {
          return refused(proto::ControlErrorCode::Invalid, "devices only offer each other rules");
        } else if constexpr (std::is_same_v<R, NewTicket>) {
          return serve_new_ticket(server, caller);
        } else if constexpr (std::is_same_v<R, Recover>) {
          return serve_recover(server, caller, r.after, r.proof);
        } else if constexpr (std::is_same_v<R, Restore>) {
          return serve_restore(server, caller, r.versions);
        } else {
          return serve_bind_pq(server, caller, r.binding);
        }
      },
      request);
}

Task<void> serve_trust_connection(ControlServer server, std::shared_ptr<p2p::Connection> conn) {
  const Bytes32 peer = conn->remote_id();
  auto admission = server::admit_connection(server.limits(), peer, server::device_exists(server, peer), conn);
  if (!admission) {
    conn->close(server::too_many_connections_code, server::too_many_connections);
    co_return;
  }
  const std::size_t limit = allows_large_requests(server, peer) ? large_request_bytes : small_request_bytes;
  auto read = read_request(conn, limit);
  auto got = co_await with_timeout(server.clock(), request_wait, std::move(read));
  if (!got) {
    if (got.error().kind() == ErrorKind::timed_out) {
      conn->close(server::idle_code, server::idle_reason);
    } else {
      trust_log().info("request about signed rules failed: {}", got.error().text());
    }
    co_return;
  }
  // Both halves become shared pointers because serve_rules_watch is given them as well as the
  // connection.
  std::shared_ptr<p2p::QuicSendStream> send = std::move(got->stream.send);
  std::shared_ptr<RecvStream> recv = std::move(got->stream.recv);
  if (const auto* watch = std::get_if<Watch>(&got->request)) {
    auto watching = serve_rules_watch(server, peer, watch->after, conn, send, recv);
    auto watched = co_await std::move(watching);
    if (!watched) trust_log().info("stream about signed rules ended: {}", watched.error().text());
    conn->close(0, "");
    co_return;
  }
  Reply reply = handle_trust_request(server, peer, got->request);
  TrustAnswer answer = reply ? std::move(*reply) : TrustAnswer(proto::trust_answer::Refused{reply.error()});
  const std::vector<std::uint8_t> body = encode_trust_answer(answer);
  auto write = proto::write_frame(*send, body);
  auto sent = co_await with_timeout(server.clock(), answer_wait, std::move(write));
  // Two results are nested here: the outer one fails when the time runs out, the inner one when
  // the write itself fails.
  if (!sent || !*sent) {
    const std::string why = !sent ? sent.error().text() : sent->error().text();
    trust_log().info("stream about signed rules ended: {}", why);
    co_return;
  }
  if (auto finished = co_await send->finish(); !finished) {
    trust_log().info("stream about signed rules ended: {}", finished.error().text());
    co_return;
  }
  // Closing a QUIC connection can discard data still under way, so the peer gets a short time to
  // take the answer first. Whether it stops the stream or the wait runs out, the close follows.
  if (auto* quic = dynamic_cast<p2p::QuicSendStream*>(send.get())) {
    auto stopped = quic->stopped();
    (void)co_await with_timeout(server.clock(), stop_wait, std::move(stopped));
  }
  conn->close(0, "");
}

}  // namespace quorvel::signed_rules
