#pragma once
// Questions and watches on the control plane's topic protocols, one
// protocol name a topic, one connection a question:
//
//   device -> control   connect with the topic's protocol name (no post-quantum proof)
//   device -> control   frame: the question on a new stream, then the device finishes its side
//   control -> device   frame: one answer (at most 16 MiB)
//   device              closes the connection with 0 "done", whatever came
//
// A watch is a long-lived question on the same road: the request, the
// finished sending side, then one answer frame after another for as long as
// the watch lasts. Its reader task hands the answers on through a channel of
// 4; dropping the watch stops the reader and closes the connection with
// 0 "bye".
//
// The time limit applies to the connect and again to the exchange of a
// question (so a question may take twice the limit); a limit whose deadline
// cannot be represented means none. Texts:
//
//   the connect takes longer than the limit, or the control plane is there
//   but speaks no such protocol
//       "the control plane does not answer questions about {word}; it may need an update"
//   the connect fails
//       "connecting to the control plane {id}: {cause chain}"
//   no answer in time
//       "the control plane does not answer"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task_group.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/network_watch.hpp"
#include "mesh/question.hpp"
#include "p2p/endpoint.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view network_protocol_name = "quorvel/network/1";
inline constexpr std::string_view dns_protocol_name = "quorvel/network/2";
inline constexpr std::string_view subnet_protocol_name = "quorvel/subnet/1";
inline constexpr std::string_view topic_console_protocol_name = "quorvel/console/1";
inline constexpr std::string_view topic_https_protocol_name = "quorvel/https/1";
inline constexpr std::string_view control_no_answer_text = "the control plane does not answer";

// The word by which errors name a topic: "ports", "DNS", "subnets", "signed
// rules", "a console on a website", "certificates"; the protocol name itself
// for any other.
std::string_view topic_word(std::string_view protocol);

// "the control plane does not answer questions about {word}; it may need an update"
Error topic_missing_error(std::string_view protocol);

// A connection to the control plane on a topic protocol within `limit`.
Task<Result<std::shared_ptr<p2p::Connection>>> connect_topic(const RulesClient& client, std::string_view protocol,
                                                              Duration limit);

// The request's frame on a new stream of `conn`, then one answer frame read
// within `limit`.
Task<Result<std::vector<std::uint8_t>>> ask_topic_body(p2p::Connection& conn, std::vector<std::uint8_t> request,
                                                       Duration limit);

// One question on a connection of its own: connect_topic, the exchange under
// a new deadline of the same limit, then the close with 0 "done". Every
// answer comes back, refusals included.
template <class Answer, class Request>
Task<Result<Answer>> ask_control_plane(const RulesClient& client, std::string_view protocol, const Request& request,
                                       Duration limit) {
  auto connecting = connect_topic(client, protocol, limit);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  auto asking = ask_topic_body(**conn, proto::encode_body(request), limit);
  auto body = co_await std::move(asking);
  (*conn)->close(0, "done");
  if (!body) co_return fail(std::move(body).error());
  auto answer = proto::decode_body<Answer>(*body);
  if (!answer) co_return fail(answer_decode_error(answer.error(), topic_question));
  co_return std::move(*answer);
}

// ask_control_plane on quorvel/network/1; a Refused answer becomes an error
// whose text is the refusal's.
Task<Result<proto::PortRulesAnswer>> ask_network(const RulesClient& client, proto::NetworkRequest request,
                                               Duration limit);

// A peer connection held together with the tasks that serve it. Releasing
// the holder (close_with_bye, or its destruction) stops the tasks, then
// closes the connection with 0 "bye".
class ConnectionHolder {
 public:
  ConnectionHolder() = default;
  // `tasks` runs the tasks of this connection (the holder owns it).
  ConnectionHolder(std::shared_ptr<p2p::Connection> connection, std::unique_ptr<TaskGroup> tasks);
  ~ConnectionHolder();
  ConnectionHolder(ConnectionHolder&&) noexcept;
  ConnectionHolder& operator=(ConnectionHolder&&) noexcept;
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  const std::shared_ptr<p2p::Connection>& connection() const { return connection_; }
  bool spawn(Task<void> task, std::string name);
  void release();

 private:
  std::shared_ptr<p2p::Connection> connection_;
  std::unique_ptr<TaskGroup> tasks_;
};

// Releases the holder: its tasks stop and its connection is closed with 0 "bye".
void close_with_bye(ConnectionHolder& holder);

// A task group on the run time the calling task runs on.
Task<std::unique_ptr<TaskGroup>> task_group_here();

// One open watch. Answers end after the first error, which is always the last
// item; from then on every next() is "the control plane ended the watch".
template <class Answer>
class TopicWatch {
 public:
  TopicWatch(ConnectionHolder holder, WatchChannel<Answer> answers)
      : holder_(std::move(holder)), answers_(std::move(answers)) {}
  TopicWatch(TopicWatch&& other) noexcept
      : holder_(std::move(other.holder_)), answers_(std::exchange(other.answers_, std::nullopt)) {}
  TopicWatch& operator=(TopicWatch&& other) noexcept {
    if (this != &other) {
      if (answers_) answers_->close();
      holder_ = std::move(other.holder_);
      answers_ = std::exchange(other.answers_, std::nullopt);
    }
    return *this;
  }
  ~TopicWatch() {
    if (answers_) answers_->close();
  }

  Task<Result<Answer>> next() { return next_watch_answer<Answer>(*answers_); }
  // An answer that is there now, without waiting; the end of the answers
  // counts as there.
  std::optional<Result<Answer>> try_next() {
    if (auto item = answers_->try_recv()) return std::move(*item);
    if (answers_->closed() && answers_->size() == 0) return Result<Answer>(fail("the control plane ended the watch"));
    return std::nullopt;
  }
  const std::shared_ptr<p2p::Connection>& connection() const { return holder_.connection(); }

 private:
  ConnectionHolder holder_;
  std::optional<WatchChannel<Answer>> answers_;
};

// The steps before the reader: the stream, the request's frame (a body over
// 16 MiB is refused before anything is written) and the finished sending
// side. The stream's receiving side is handed back.
Task<Result<std::unique_ptr<RecvStream>>> start_watch_stream(p2p::Connection& conn,
                                                              std::span<const std::uint8_t> request);

template <class Answer, class Request>
Task<Result<TopicWatch<Answer>>> open_watch(const RulesClient& client, std::string_view protocol,
                                             const Request& request, Duration limit) {
  auto connecting = connect_topic(client, protocol, limit);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  const std::vector<std::uint8_t> body = proto::encode_body(request);
  auto starting = start_watch_stream(**conn, body);
  auto recv = co_await std::move(starting);
  if (!recv) {
    (*conn)->close(0, "bye");
    co_return fail(std::move(recv).error());
  }
  ConnectionHolder holder(std::move(*conn), co_await task_group_here());
  auto answers = make_watch_channel<Answer>();
  holder.spawn(run_watch_reader<Answer>(std::move(*recv), answers), "watch reader");
  co_return TopicWatch<Answer>(std::move(holder), std::move(answers));
}

}  // namespace quorvel::mesh
