#pragma once
// One request stream of quorvel/control/4: read one request under its
// limits, decode it, route it (the watch, the sign-in flows, or the
// dispatcher) and answer on the same stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/semaphore.hpp"
#include "base/stream.hpp"
#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"

namespace quorvel::server {

inline constexpr std::size_t control_request_max_bytes = 16384;
inline constexpr std::string_view server_version = "0.5.0-beta";

// Serves the stream of `conn`, logs an error it ends with, then gives the
// slot back.
Task<void> control_stream_task(ControlServer server, Semaphore::Permit slot, EndpointId peer,
                               std::weak_ptr<p2p::Connection> conn, std::unique_ptr<SendStream> send,
                               std::unique_ptr<RecvStream> recv);
Task<Result<void>> serve_control_stream(ControlServer server, EndpointId peer, std::weak_ptr<p2p::Connection> conn,
                                        SendStream& send, RecvStream& recv);

// Writes the answer as one frame, finishes the stream and waits for the peer
// to take it, all within 300 seconds ("timed out sending the answer").
Task<Result<void>> send_control_answer(const ControlServer& server, SendStream& send,
                                       const proto::ControlAnswer& answer);

// What an undecodable request is: none (no index could be read), or its
// index (known when 34 or less).
std::optional<std::uint32_t> request_variant(std::span<const std::uint8_t> body);
// The name of a request index, empty above 34.
std::string_view request_name(std::uint32_t index);

// The refusal of a request this server cannot read, naming both versions and
// which side needs an update; logs one INFO line.
ControlError unknown_request_answer(const ControlServer& server, const EndpointId& peer, std::string_view protocol,
                                    std::optional<std::uint32_t> kind, std::string_view decode_error);

}  // namespace quorvel::server
