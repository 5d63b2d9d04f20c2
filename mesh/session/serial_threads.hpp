#pragma once
// The two threads of a local serial port or pseudo-terminal: "serial-read"
// reads the port (at most 16 KiB at a time) into the session's channel,
// "serial-write" writes what the session hands it. A thread waits at most
// 50 ms in one poll() so that it notices a closed channel or a failed
// partner soon; the port is closed when both have ended.
//
// The threads end when the session closes the channels, when the port fails
// (the reader reports the failure, then closes its channel), or when the
// other thread ended.

#include <optional>

#include "base/error.hpp"
#include "mesh/session/serial_chunks.hpp"

namespace quorvel::mesh::session {

struct SerialThreadOptions {
  // Report the port's line settings whenever a program on this computer
  // changes them (stty, a terminal program).
  bool follow_settings = false;
  // Report the modem input lines (once at the start, then on every change).
  bool report_lines = false;
};

// Takes `port` (and `other_end`, the named end of a pseudo-terminal, held
// open so that the controlling end never reads end-of-file while no program
// has the name open) whether it succeeds or not; on failure both are closed.
Result<SerialChannels> start_serial_threads(int port, std::optional<int> other_end, SerialThreadOptions options);

}  // namespace quorvel::mesh::session
