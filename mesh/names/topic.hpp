#pragma once
// One question on one of the control plane's topic protocols, a connection
// a question:
//
//   device -> control   frame: the request on a new stream, then the device finishes its side
//   control -> device   frame: one answer (at most 16 MiB)
//   device              closes the connection with 0 "done"
//
// The connection and its texts are those of every topic question
// (mesh/control/topic.hpp).

#include <memory>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/timeout.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/question.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh::names {

inline constexpr std::string_view no_answer_text = control_no_answer_text;

// What a device needs to reach its network: its rules client (endpoint,
// control plane, limit) and the network's id, which names its keeper.
struct Link {
  RulesClient client;
  proto::Bytes32 network{};
};

struct Topic {
  std::string_view protocol;
};
inline constexpr Topic dns_topic{dns_protocol_name};
inline constexpr Topic subnet_topic{subnet_protocol_name};
inline constexpr Topic network_topic{network_protocol_name};

inline Task<Result<std::shared_ptr<p2p::Connection>>> connect_topic(const Link& link, Topic topic, Duration limit) {
  return mesh::connect_topic(link.client, topic.protocol, limit);
}

template <class Answer, class Request>
Task<Result<Answer>> ask_control_plane(const Link& link, Topic topic, const Request& request, Duration limit) {
  return mesh::ask_control_plane<Answer>(link.client, topic.protocol, request, limit);
}

// The first answer of a watch within `limit` counted from the open watch;
// the watch is dropped after it.
template <class Answer, class Request>
Task<Result<Answer>> watch_first(const Link& link, Topic topic, const Request& request, Duration limit) {
  auto opening = open_watch<Answer>(link.client, topic.protocol, request, limit);
  auto watch = co_await std::move(opening);
  if (!watch) co_return fail(std::move(watch).error());
  auto waiting = watch->next();
  auto first = co_await with_timeout(real_clock(), limit, std::move(waiting));
  if (!first && first.error() == deadline_elapsed()) co_return fail(std::string(no_answer_text));
  co_return first;
}

}  // namespace quorvel::mesh::names
