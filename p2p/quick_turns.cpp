// Quick turns: a keystroke and its echo, a request and its answer.
//
// An acknowledgement sent alone is a packet more for both sides to send,
// receive and decrypt, and it wakes the peer, which then sleeps again until
// the answer comes. On a connection of an endpoint that uses quick turns, a
// batch of one piece of stream bytes that woke its reader does not have its
// acknowledgement sent by the reader's read: the reader's answer (an echo
// written to the stream) carries it. When no answer comes, the
// connection's timer sends it alone after a millisecond, far below the
// acknowledgement delay the connection announces to its peer (25 ms), so
// that the peer's loss timers never count the bytes lost.
//
// The timer only moves earlier (connection.cpp): keys typed a fraction of
// the limit apart share one arming of it. Firing for an earlier key, it
// waits again until the limit of the one held now; finding nothing held, it
// waits for the library's next deadline.

#include "p2p/core.hpp"
#include "p2p/quick_turns.hpp"

namespace quorvel::p2p {

namespace {
constexpr std::uint64_t held_ack_limit_ns = 1'000'000;
}  // namespace

void use_quick_turns(Endpoint& endpoint) { endpoint.core()->quick_turns = true; }

bool ConnCore::hold_ack() {
  std::lock_guard lock(mu);
  if (!ep->quick_turns || !confirmed || close_reason) return false;
  ack_held = true;
  ack_held_until = quic::now() + held_ack_limit_ns;
  arm_timer_at_locked(ack_held_until);
  return true;
}

void ConnCore::flush_unless_held() {
  if (!ack_held.load()) flush_soon();
}

}  // namespace quorvel::p2p
