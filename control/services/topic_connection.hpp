#pragma once
// The accept loop of the topic protocols (quorvel/network/1,
// quorvel/subnet/1, quorvel/network/2). After admission a connection carries
// one request per bidirectional stream, as many streams as the peer likes
// (up to 16 at once), so that a peer may keep a watch open and ask questions
// beside it, or open a connection per request:
//
//   peer -> server   stream 1: request frame       (within 30 s of the start)
//   server -> peer   stream 1: answer frame | watch answers ...
//   peer -> server   stream 2: request frame ...
//
// A connection on which no stream runs and none arrives for 30 seconds is
// closed with 408 "idle". When the connection ends, the streams it carries
// end with it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/stream.hpp"
#include "control/server/control_server.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_answer.hpp"

namespace quorvel::services {

inline constexpr std::size_t max_topic_streams = 16;

struct TopicService {
  std::string_view label;       // "network": the "{} request failed: {}" lines and unreadable answers
  std::string_view log_target;  // "quorvel_control::network"
  std::string_view ended;       // "network stream ended"
  std::size_t max_bytes;
  // Answers or watches one request on its stream; an error is logged as
  // "<ended>: <error>".
  std::function<Task<Result<void>>(server::ControlServer, proto::EndpointId peer, std::vector<std::uint8_t> body,
                                   SendStream& send)>
      serve;
};

Task<void> serve_topic_connection(server::ControlServer server, std::shared_ptr<p2p::Connection> conn,
                                  const TopicService& service);

// The request's variant index from the body's leading varint (at most 10
// bytes); nothing when the body is empty, the varint does not end there, or
// the value needs more than 32 bits.
std::optional<std::uint32_t> leading_index(std::span<const std::uint8_t> body);

}  // namespace quorvel::services

namespace quorvel::services {

// The refusal of a request this server cannot read, for a protocol whose
// requests are named by `names` (index = position): the same sentences and
// INFO line as the control protocol's, with this protocol's own names.
proto::ControlError topic_unknown_request_answer(const server::ControlServer& server, const proto::EndpointId& peer,
                                                 std::string_view protocol, std::span<const std::string_view> names,
                                                 std::span<const std::uint8_t> body, std::string_view decode_error);

}  // namespace quorvel::services
