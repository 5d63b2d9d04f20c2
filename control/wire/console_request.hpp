#pragma once
// Reading the website console's requests (quorvel/console/1) on the server:
//
//   ConsoleRequest  0 Status | 1 Open [32] | 2 Close | 3 Enter [32] text
//                   | 4 View [32] bool ConsoleView | 5 Leave [32]
//                   | 6 Wish [32] WishChange[] | 7 WishState [32] u64
//                   | 8 Waiting | 9 Answer u64 WishOutcome
//   ConsoleView     0 Network | 1 Activity (3 opt text, 2 opt u64, bool, u32)
//                   | 2 Releases | 3 ConnectionMap | 4 ReportNow [32] opt OtherEnd
//   WishOutcome     0 | 1 | 2 text | 3 text
//   OtherEnd        0 Device [32] | 1 Control | 2 and above: Unknown
//
// Indexes are u32 varints; one past the last known variant is refused except
// for OtherEnd, which reads newer ends as Unknown. Nothing is judged beyond
// its encoding: what a request may do is the console service's.

#include <cstdint>
#include <span>

#include "proto/console.hpp"
#include "proto/decode_error.hpp"

namespace quorvel::wire {

// One request from the start of a frame's body; bytes after it are ignored.
proto::Decoded<proto::ConsoleRequest> decode_console_request(std::span<const std::uint8_t> body);

}  // namespace quorvel::wire
