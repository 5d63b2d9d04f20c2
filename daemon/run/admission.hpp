#pragma once
// Admission of a peer's connection, in this order, for every protocol of
// the daemon that counts its connections:
//
//   permission   none of the seven (or, for ports, no port either):
//                close 403 "unauthorized", the peer counted as rejected
//   count        a place in the pool (connections.hpp), else close 429
//                "too many connections", nothing recorded
//   proof        the post-quantum proof gate (proof_gate.hpp): 4033
//
// so a refused peer is never counted, and a peer that stalls its proof
// still holds one of its 96 while it does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/run/agent.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::daemon {

inline constexpr std::uint64_t unauthorized_code = 403;
inline constexpr std::string_view unauthorized_reason = "unauthorized";
inline constexpr std::uint64_t busy_code = 429;
inline constexpr std::string_view busy_reason = "too many connections";

// Whether the peer may connect at all on this protocol.
using AdmitsPeer = std::function<bool(const Trust& trust, const proto::EndpointId& peer)>;

// Some of the seven permissions.
bool admits_with_permissions(const Trust& trust, const proto::EndpointId& peer);

// The guard of the admitted connection; nothing when it was refused (and is
// closed).
Task<std::optional<Connections::Guard>> admit_connection(const Agent& agent, std::shared_ptr<p2p::Connection> conn,
                                                         const AdmitsPeer& admits = admits_with_permissions);

}  // namespace quorvel::daemon
