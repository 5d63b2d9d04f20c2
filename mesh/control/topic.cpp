/*
 * Connects to the control plane on a topic's protocol, exchanges one question for one answer or
 * starts a watch, and turns failures into texts a person can read. A question runs through
 * connect_topic and then ask_topic_body, each under its own time limit. A watch sends its request
 * through start_watch_stream, and a ConnectionHolder then keeps the connection together with the
 * tasks that read from it. Releasing the holder stops the tasks before it closes the connection.
 */
#include "mesh/control/topic.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

// Both views only point at text, so entries must be made of constants that last as long as the
// program.
struct TopicWord {
  std::string_view protocol;
  std::string_view word;
};

// The size must follow the number of rows: too many rows do not compile, while too few leave empty
// entries behind.
constexpr std::array<TopicWord, 6> topic_words{{
    {network_protocol_name, "ports"},
    {dns_protocol_name, "DNS"},
    {subnet_protocol_name, "subnets"},
    {trust_protocol_name, "signed rules"},
    {topic_console_protocol_name, "a console on a website"},
    {topic_https_protocol_name, "certificates"},
}};

}  // namespace

// "quorvel/network/2" gives "DNS". For an unlisted protocol the caller's own view comes back, so
// the result must not outlive that text.
std::string_view topic_word(std::string_view protocol) {
  for (const auto& t : topic_words)
    if (t.protocol == protocol) return t.word;
  return protocol;
}

Error topic_missing_error(std::string_view protocol) {
  return Error(
      fmt::format("the control plane does not answer questions about {}; it may need an update", topic_word(protocol)));
}

Task<Result<std::shared_ptr<p2p::Connection>>> connect_topic(const RulesClient& client, std::string_view protocol,
                                                              Duration limit) {
  // A copy in the coroutine's frame, since the name is needed again for error texts after the
  // awaits.
  const std::string name(protocol);
  auto connecting = dial_control_plane(client, name, limit);
  auto conn = co_await std::move(connecting);
  if (conn) co_return std::move(*conn);
  if (conn.error() == deadline_elapsed()) co_return fail(topic_missing_error(name));
  // The endpoint's handshake ends at once when the two sides have no protocol
  // in common, where a control plane of another make would let the connect run
  // out of time. Whether that is the reason is asked on the main protocol:
  // a control plane that answers there lacks only this topic.
  if (conn.error().kind() == ErrorKind::connection_refused) {
    // The probe runs under a limit of its own, and its connection is closed as soon as it stands.
    // If it fails too, the first error is the one reported below.
    auto probing = dial_control_plane(client, std::string(control_protocol_name), limit);
    auto probe = co_await std::move(probing);
    if (probe) {
      (*probe)->close(0, "done");
      co_return fail(topic_missing_error(name));
    }
  }
  co_return fail(control_connect_error(client.control, conn.error()));
}

// The limit covers the whole exchange, from sending to the last byte of the answer. Only a missed
// deadline gets the fixed text; other errors pass through unchanged.
Task<Result<std::vector<std::uint8_t>>> ask_topic_body(p2p::Connection& conn, std::vector<std::uint8_t> request,
                                                       Duration limit) {
  auto asking = ask_for_body(conn, std::move(request), topic_question);
  auto body = co_await with_timeout(real_clock(), limit, std::move(asking));
  if (!body && body.error() == deadline_elapsed()) co_return fail(std::string(control_no_answer_text));
  co_return body;
}

Task<Result<proto::PortRulesAnswer>> ask_network(const RulesClient& client, proto::NetworkRequest request,
                                               Duration limit) {
  // `request` is passed on by reference, so it has to live in this coroutine until the answer is
  // there.
  auto asking = ask_control_plane<proto::PortRulesAnswer>(client, network_protocol_name, request, limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* refused = std::get_if<proto::port_rules_answer::Refused>(&*answer)) co_return fail(refused->error.message);
  co_return std::move(*answer);
}

ConnectionHolder::ConnectionHolder(std::shared_ptr<p2p::Connection> connection, std::unique_ptr<TaskGroup> tasks)
    : connection_(std::move(connection)), tasks_(std::move(tasks)) {}

ConnectionHolder::~ConnectionHolder() { release(); }

// Moving empties both pointers of the source, so its destructor closes nothing.
ConnectionHolder::ConnectionHolder(ConnectionHolder&& other) noexcept
    : connection_(std::move(other.connection_)), tasks_(std::move(other.tasks_)) {}

// The holder's own tasks and connection are released first, so the old connection still gets its
// "bye". The self check keeps an assignment to itself from closing what it holds.
ConnectionHolder& ConnectionHolder::operator=(ConnectionHolder&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    tasks_ = std::move(other.tasks_);
  }
  return *this;
}

// False if the holder has no task group, as after a move or a release, or if the group does not
// take the task.
bool ConnectionHolder::spawn(Task<void> task, std::string name) {
  return tasks_ && tasks_->spawn(std::move(task), std::move(name));
}

// Tasks stop first, so that none goes on using a connection being closed. Both pointers are
// emptied, which makes a second call, such as the destructor's, do nothing.
void ConnectionHolder::release() {
  if (tasks_) {
    tasks_->close();
    tasks_.reset();
  }
  if (connection_) {
    connection_->close(0, "bye");
    connection_.reset();
  }
}

void close_with_bye(ConnectionHolder& holder) { holder.release(); }

Task<std::unique_ptr<TaskGroup>> task_group_here() {
  boost::asio::io_context* io = co_await this_io_context();
  co_return std::make_unique<TaskGroup>(*io);
}

// A failure here leaves the connection open, and closing it is up to the caller, as open_watch
// does. The request's bytes are only viewed, so they must stay alive until this task ends.
Task<Result<std::unique_ptr<RecvStream>>> start_watch_stream(p2p::Connection& conn,
                                                              std::span<const std::uint8_t> request) {
  auto opening = conn.open_bi_stream();
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(std::move(stream).error().context("opening stream"));
  auto writing = proto::write_frame(*stream->send, request);
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return fail(wrote.error().to_error());
  auto finishing = stream->send->finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return fail(proto::closed_stream_error());
  // Takes the receiving side out of the pair, so it outlives the local stream.
  std::unique_ptr<RecvStream> recv = std::move(stream->recv);
  co_return recv;
}

}  // namespace quorvel::mesh
