#pragma once
// What the forwarding protocols (quorvel/port/1, quorvel/behind/1) share
// after a forward was accepted: waiting for the peer's next stream with a
// permit of its limit, or for a change of the trust state, whichever comes
// first; and turning a stream away with a code.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/semaphore.hpp"
#include "base/watch.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::daemon {

// Resets the sending half and stops the receiving half with `code`.
void refuse_stream(p2p::QuicBiStream& stream, std::uint64_t code);

// The next stream with a permit of its limit; `stream` stays empty while the
// wait did not end (the trust state changed first).
struct NextStream {
  std::optional<Semaphore::Permit> permit;
  std::optional<Result<p2p::QuicBiStream>> stream;
};

// A permit of `limit`, then the connection's next bidirectional stream.
Task<void> wait_forward_stream(p2p::Connection& conn, std::shared_ptr<Semaphore> limit, NextStream& next);

// The next change of the trust state; `source_gone` when it can change no more.
Task<void> wait_trust_change(Watch<std::uint64_t>::Reader& reader, bool& source_gone);

}  // namespace quorvel::daemon
