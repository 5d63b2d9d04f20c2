#pragma once
// The request dispatcher: one request per stream of an admitted agent
// connection.
//
//   peer -> agent   frame: version (u16 varint, 4), AgentRequest   within 30 s
//   agent -> peer   frame: AgentAnswer, then the kind's own traffic, if any
//
// A request body over 4,259,840 bytes is refused before any of it is read;
// one over 64 KiB waits for one of the agent's 8 large-request permits while
// it is read and decoded. Then: the version must be 4; an "as an account"
// request is unwrapped (only exec, shell and run may be wrapped); the peer
// must hold the kind's permissions (else a `Denied` record and a Forbidden
// answer); the request goes to the service of its kind. Every refusal is an
// `Error` answer and ends the request normally; only a broken stream (read,
// decode, write, the deadline) ends it with an error, and then nothing is
// sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "daemon/run/agent.hpp"
#include "daemon/run/agent_stream.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t max_request_bytes = 4'259'840;
inline constexpr std::size_t large_request_bytes = 65'536;
inline constexpr auto request_read_limit = std::chrono::seconds(30);

// "request of {} bytes exceeds the {}-byte limit"
Error request_too_large(std::uint64_t length);

// The version and the request.
Task<Result<std::pair<std::uint16_t, proto::AgentRequest>>> read_request(const Agent& agent, RecvStream& recv);

// The first needed permission the peer does not hold now, if any.
std::optional<proto::Permission> first_missing_permission(const Agent& agent, const proto::EndpointId& peer,
                                                          const proto::AgentRequest& request);

Task<Result<void>> serve_request(Agent agent, proto::EndpointId peer, AgentStream stream);

}  // namespace quorvel::daemon
