#pragma once
// One request stream of an agent connection: its two halves, packed or
// plain (mesh/packed_stream.hpp), and the QUIC half beneath the sending
// one, through which the daemon learns that the peer took the answer.

#include <memory>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon {

struct AgentStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
  // Owned by `send`.
  p2p::QuicSendStream* quic = nullptr;
  // The connection the stream belongs to (none in tests without one).
  std::shared_ptr<p2p::Connection> connection;
};

// The halves of an accepted stream, packed on "quorvel/agent/4/packed".
AgentStream agent_stream(const std::string& protocol, p2p::QuicBiStream stream);

// Flushes and finishes the sending half, then waits until the peer took
// everything, stopped reading or the connection ended. Fails only when the
// half was already finished or reset.
Task<Result<void>> finish_agent_stream(AgentStream& stream);

// One answer frame, then finish_agent_stream.
Task<Result<void>> reply_and_finish(AgentStream& stream, const proto::AgentAnswer& answer);

}  // namespace quorvel::daemon
