#pragma once
// The watch of quorvel/trust/1 (see rules_watch.cpp for the conversation).

#include <cstdint>
#include <memory>
#include <optional>

#include "base/stream.hpp"
#include "control/signed/caller.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::signed_rules {

// Runs until the announcements end, the watcher is no longer enrolled (after
// one Refused frame), or the peer goes away; an error ends it otherwise.
// The report reader ends with the connection.
Task<Result<void>> serve_rules_watch(ControlServer server, Bytes32 watcher, std::optional<std::uint64_t> since,
                                     std::shared_ptr<p2p::Connection> conn, std::shared_ptr<p2p::QuicSendStream> send,
                                     std::shared_ptr<RecvStream> recv);

}  // namespace quorvel::signed_rules
