#pragma once
// What travels between a local end (TCP clients, a pseudo-terminal, a local
// serial port) and the session with the machine: two bounded channels of 64
// chunks. Closing a channel is how either side tells the other that it ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "mesh/session/serial_line.hpp"
#include "proto/serial.hpp"

namespace quorvel::mesh::session {

inline constexpr std::size_t serial_channel_chunks = 64;
// One read from a local end at most; a chunk then fits one frame that the
// machine takes (16 KiB and 64 bytes).
inline constexpr std::size_t max_chunk_bytes = 16 * 1024;

using SerialBytes = std::vector<std::uint8_t>;

// The local end failed; its text is the session's end reason.
struct LocalFailure {
  Error error;
};

// Local end -> session: bytes read, the line settings a program changed,
// the port's input lines (at the start and on every change), a failure.
using LocalEvent = std::variant<SerialBytes, proto::SerialSettings, InputLines, LocalFailure>;

// The output lines to set, and a break condition to start or end.
struct OutputLines {
  bool dtr = false;
  bool rts = false;
};
struct BreakCondition {
  bool on = false;
};

// Session -> local end, in order: bytes to write, then settings, lines and
// break once what came before them is written. A local end that is no port
// (a TCP client) takes only the bytes.
using PortCommand = std::variant<SerialBytes, proto::SerialSettings, OutputLines, BreakCondition>;

// Both channels, seen from either side (copies share the queues).
// The bytes a session carried so far each way, counted as they pass; the
// page reads them while the session runs.
struct SerialCounts {
  std::atomic<std::uint64_t> received{0};  // from the machine
  std::atomic<std::uint64_t> sent{0};      // to the machine
};

struct SerialChannels {
  Channel<LocalEvent> from_local{serial_channel_chunks};
  Channel<PortCommand> to_local{serial_channel_chunks};
  std::shared_ptr<SerialCounts> counts = std::make_shared<SerialCounts>();

  void close() {
    from_local.close();
    to_local.close();
  }
};

}  // namespace quorvel::mesh::session
