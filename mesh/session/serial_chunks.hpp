#pragma once
// What travels between a local end (TCP clients, a pseudo-terminal, a local
// serial port) and the session with the machine: two bounded channels of 64
// chunks. Closing a channel is how either side tells the other that it ended.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "proto/serial.hpp"

namespace quorvel::mesh::session {

inline constexpr std::size_t serial_channel_chunks = 64;
// One read from a local end at most; a chunk then fits one frame that the
// machine takes (16 KiB and 64 bytes).
inline constexpr std::size_t max_chunk_bytes = 16 * 1024;

using SerialBytes = std::vector<std::uint8_t>;

// A local serial port's output lines as the machine's port should copy them:
// a null-modem cable crosses DTR to DSR and RTS to CTS, so what this side's
// DSR and CTS read is what the far side set on DTR and RTS.
struct LocalLines {
  bool dtr = false;
  bool rts = false;
  bool operator==(const LocalLines&) const = default;
};

// The local end failed; its text is the session's end reason.
struct LocalFailure {
  Error error;
};

// Local end -> session.
using LocalEvent = std::variant<SerialBytes, proto::SerialSettings, LocalLines, LocalFailure>;

// Both channels, seen from either side (copies share the queues).
struct SerialChannels {
  Channel<LocalEvent> from_local{serial_channel_chunks};
  Channel<SerialBytes> to_local{serial_channel_chunks};

  void close() {
    from_local.close();
    to_local.close();
  }
};

}  // namespace quorvel::mesh::session
