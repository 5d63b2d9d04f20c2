#pragma once
// Connections to a machine's agent, as every client makes them: a new
// connection per call, offering "quorvel/agent/4/packed" with
// "quorvel/agent/4" beside it in one handshake (the agent picks), then the
// post-quantum proof checked against the key the newest rules record for
// the machine. The caller owns the connection and opens one stream per
// request with open_agent_stream, packed or plain as the handshake settled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh::session {

inline constexpr std::string_view packed_agent_protocol = "quorvel/agent/4/packed";
inline constexpr std::string_view plain_agent_protocol = "quorvel/agent/4";

// With `stream_window` the agent may send at most that far ahead of what
// the caller has read on each stream (p2p::ConnectionOptions).
Task<Result<std::shared_ptr<p2p::Connection>>> connect_agent(std::shared_ptr<p2p::Endpoint> endpoint,
                                                              const p2p::EndpointId& machine,
                                                              std::optional<std::uint64_t> stream_window = {});

// connect_agent within `limit`: "connecting to <id>: <cause>", or "timed out
// connecting to <id>".
Task<Result<std::shared_ptr<p2p::Connection>>> reach_agent(std::shared_ptr<p2p::Endpoint> endpoint,
                                                            const p2p::EndpointId& machine,
                                                            std::chrono::nanoseconds limit,
                                                            std::optional<std::uint64_t> stream_window = {});

// One stream for one request; the endpoint's error as it is.
Task<Result<BiStream>> open_agent_stream(p2p::Connection& connection);
// The same, with the QUIC stream that the sending half writes to (it lives
// as long as that half).
Task<Result<BiStream>> open_agent_stream(p2p::Connection& connection, p2p::QuicSendStream*& beneath);

}  // namespace quorvel::mesh::session
