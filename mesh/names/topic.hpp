#pragma once
// One question on one of the control plane's topic protocols, a connection
// a question:
//
//   device -> control   frame: the request on a new stream, then the device finishes its side
//   control -> device   frame: one answer (at most 16 MiB)
//   device              closes the connection with 0 "done"
//
// A control plane that does not serve the protocol is told from one that
// cannot be reached by asking on its main protocol: when it is there, the
// error is "the control plane does not answer questions about {topic}; it
// may need an update".

#include <memory>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/question.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh::names {

inline constexpr std::string_view no_answer_text = "the control plane does not answer";

// What a device needs to reach its network: its rules client (endpoint,
// control plane, limit) and the network's id, which names its keeper.
struct Link {
  RulesClient client;
  proto::Bytes32 network{};
};

struct Topic {
  std::string_view protocol;
  std::string_view word;  // "DNS", "subnets", "ports"
};
inline constexpr Topic dns_topic{"quorvel/network/2", "DNS"};
inline constexpr Topic subnet_topic{"quorvel/subnet/1", "subnets"};
inline constexpr Topic network_topic{"quorvel/network/1", "ports"};

Task<Result<std::shared_ptr<p2p::Connection>>> connect_topic(const Link& link, Topic topic, Duration limit);

// The request's frame on a new stream of `conn`, then one answer frame read
// within `limit` ("the control plane does not answer" when none comes).
Task<Result<std::vector<std::uint8_t>>> ask_topic_body(p2p::Connection& conn, std::vector<std::uint8_t> request,
                                                       Duration limit);

// The first answer of a watch: the request's frame on a new stream (its
// send half left open, as a watch's is), then one answer frame within
// `limit` counted from the open watch; the connection is closed after it.
Task<Result<std::vector<std::uint8_t>>> watch_first_body(const Link& link, Topic topic,
                                                         std::vector<std::uint8_t> request, Duration limit);

template <class Answer>
Result<Answer> decode_answer(std::span<const std::uint8_t> body) {
  auto decoded = proto::decode_body<Answer>(body);
  if (!decoded) return fail(answer_decode_error(decoded.error(), topic_question));
  return std::move(*decoded);
}

// One question: connect_topic, ask_topic_body, close with "done".
template <class Answer, class Request>
Task<Result<Answer>> ask_control_plane(const Link& link, Topic topic, const Request& request, Duration limit) {
  auto connecting = connect_topic(link, topic, limit);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  std::vector<std::uint8_t> body = proto::encode_body(request);
  auto asking = ask_topic_body(**conn, std::move(body), limit);
  auto answer = co_await std::move(asking);
  (*conn)->close(0, "done");
  if (!answer) co_return fail(std::move(answer).error());
  co_return decode_answer<Answer>(*answer);
}

}  // namespace quorvel::mesh::names
