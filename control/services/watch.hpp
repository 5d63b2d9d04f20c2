#pragma once
// The watch streams of the topic protocols (port grants and the network map
// on quorvel/network/1, DNS settings on quorvel/network/2, subnet and exit
// offers on quorvel/subnet/1). One loop serves them all:
//
//   subscribe to the change broadcast
//   pass:  look up the caller; compute its state; send it unless it equals
//          the last one sent (300 s per send)
//          not enrolled: the Refused answer was the last, the watch ends
//   wait:  a change of the caller's network, a missed-messages notice, or
//          the timer (next client device expiry + 1 ms, at most 600 s) starts
//          the next pass; a change of another network keeps the same timer;
//          a closed broadcast ends the watch without error
//
// States are compared by their encoded bytes: the body encoding is
// deterministic, so equal bytes are equal answers field by field.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/stream.hpp"
#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"

namespace quorvel::services {

inline constexpr auto watch_send_limit = std::chrono::seconds(300);
inline constexpr auto watch_longest_wait = std::chrono::seconds(600);

// The encoded answer for the caller lookup's result (its device, or the
// refusal caller_device gave). A state function turns a refusal it is given,
// and a store failure of its own, into its answer type's refusal; it never
// fails, so a passing store failure never ends a watch.
using WatchState = std::function<std::vector<std::uint8_t>(const server::ControlServer&,
                                                           const server::Refusable<server::Caller>&)>;

// Ends with an error when the caller cannot be looked up for a reason other
// than not being enrolled (its message), when the next expiry cannot be read,
// or when a send fails or runs out of time.
Task<Result<void>> serve_watch(server::ControlServer server, SendStream& send, proto::EndpointId caller,
                               WatchState state);

}  // namespace quorvel::services
