#include "mesh/names/topic.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "mesh/control/control_client.hpp"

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
  if (conn.error().kind() == ErrorKind::timed_out) co_return fail(std::string(no_answer_text));
  // A handshake without a protocol in common does not say so: the control
  // plane is asked on its main protocol whether it is there at all.
  auto probing = connect_on(link, std::string(control_protocol_name), limit);
  auto probe = co_await std::move(probing);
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

}  // namespace quorvel::mesh::names
