/*
 * Asks the control plane a question on one topic's protocol and gives back the raw answer body.
 * watch_first_body goes through connect_topic, which also tells a silent control plane from one
 * that answers but not on this topic, while ask_topic_body works on a connection its caller
 * already holds. Each timed wait gets the full limit afresh, so a call can outlast the limit it
 * was given.
 */
#include "mesh/names/topic.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "mesh/control/control_client.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::names {

namespace {

Task<Result<std::shared_ptr<p2p::Connection>>> connect_on(const Link& link, std::string protocol, Duration limit) {
  p2p::ConnectOptions options;
  options.addresses = link.client.control_direct;
  auto connect = link.client.endpoint->connect(link.client.control, std::move(protocol), options);
  co_return co_await with_timeout(real_clock(), limit, std::move(connect));
}

}  // namespace

Task<Result<std::shared_ptr<p2p::Connection>>> connect_topic(const Link& link, Topic topic, Duration limit) {
  auto connecting = connect_on(link, std::string(topic.protocol), limit);
  auto conn = co_await std::move(connecting);
  if (conn) co_return std::move(*conn);
  // A timeout returns here without the probe below, so a silent control plane costs one limit and
  // not two.
  if (conn.error().kind() == ErrorKind::timed_out) co_return fail(std::string(no_answer_text));
  // A handshake without a protocol in common does not say so: the control
  // plane is asked on its main protocol whether it is there at all.
  auto probing = connect_on(link, std::string(control_protocol_name), limit);
  auto probe = co_await std::move(probing);
  // When the probe fails too, timed out or not, the caller gets the first connection's error and
  // not the probe's.
  if (!probe) co_return fail(std::move(conn).error());
  (*probe)->close(0, "done");
  co_return fail(fmt::format("the control plane does not answer questions about {}; it may need an update", topic.word));
}

Task<Result<std::vector<std::uint8_t>>> ask_topic_body(p2p::Connection& conn, std::vector<std::uint8_t> request,
                                                       Duration limit) {
  auto asking = ask_for_body(conn, std::move(request), topic_question);
  auto body = co_await with_timeout(real_clock(), limit, std::move(asking));
  if (!body && body.error().kind() == ErrorKind::timed_out) co_return fail(std::string(no_answer_text));
  co_return body;
}

// Opening the stream and sending the request run untimed between two timed parts. With a limit of
// 10 s, a connection made after 9 s still leaves the full 10 s for the first frame.
Task<Result<std::vector<std::uint8_t>>> watch_first_body(const Link& link, Topic topic,
                                                         std::vector<std::uint8_t> request, Duration limit) {
  auto connecting = connect_topic(link, topic, limit);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  auto opening = (*conn)->open_bi_stream();
  auto stream = co_await std::move(opening);
  if (!stream) {
    (*conn)->close(0, "done");
    co_return fail(std::move(stream).error().context("opening stream"));
  }
  auto writing = proto::write_frame(*stream->send, request);
  auto wrote = co_await std::move(writing);
  if (!wrote) {
    (*conn)->close(0, "done");
    co_return fail(wrote.error().to_error());
  }
  // The limit counts from the open watch, not from the start of the call.
  auto reading = proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
  auto body = co_await with_timeout(real_clock(), limit, std::move(reading));
  (*conn)->close(0, "done");
  if (!body) {
    if (body.error().kind() == ErrorKind::timed_out) co_return fail(std::string(no_answer_text));
    co_return fail(std::move(body).error());
  }
  // The outer result is the timed wait's, the inner one the frame's; both must hold before the
  // double dereference below.
  if (!*body) co_return fail(body->error().to_error().context("the control plane ended the watch"));
  co_return std::move(**body);
}

}  // namespace quorvel::mesh::names
