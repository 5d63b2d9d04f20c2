#pragma once
// The session with a machine's serial device, over "quorvel/device/1":
//
//   desktop -> machine   DeviceRequest   the port's name and its SerialSettings
//   machine -> desktop   DeviceAnswer    Opened | Refused(text) | PortList (unexpected here)
//   then, both ways on the same stream, one message a frame:
//   desktop -> machine   Block(bytes)    what the local end read, for the port
//                        Settings        a local serial port's speed changed here
//                        TwoValues       a local serial port's lines (DTR, RTS)
//   machine -> desktop   Data(bytes)     what the port read, for the local end
//                        Closed(text)    the machine ended the session, and why
//                        (settings, lines, break and status reports are read
//                        and passed over)
//
// The machine writes index 0 to its port and reads index 5 as the end of the
// session with a reason, so data goes out as index 0 and the desktop ends the
// session by finishing its half of the stream, never with index 5.
//
// The answer is read under 65536 bytes within 20 seconds, the machine's later
// frames under 16448 bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/session/serial_chunks.hpp"
#include "p2p/endpoint.hpp"
#include "proto/serial.hpp"

namespace quorvel::mesh::session {

inline constexpr std::string_view device_protocol = "quorvel/device/1";
inline constexpr std::size_t max_device_answer_bytes = 65536;
inline constexpr std::size_t max_serial_data_frame_bytes = 16448;

// What the page shows of a relay.
struct SerialRelayStatus {
  enum class Phase { connecting, open, ended };
  Phase phase = Phase::connecting;
  // Why the session ended: the machine's refusal, a lost connection,
  // "stopped" when asked to stop.
  std::string end_reason;
  bool operator==(const SerialRelayStatus&) const = default;
};

// The relay's shared state and its stop signal: handles, copies share one value.
using SerialRelayState = Watch<SerialRelayStatus>;
using SerialStopSignal = Watch<bool>;

// The machine's serial ports, asked on a connection of its own (20 seconds
// for the connection, 20 for the answer); the errors are the texts the
// Devices page shows ("the machine does not answer; it may be offline, or
// too old for serial ports", "this device may not use the machine", the
// machine's own refusal).
Task<Result<std::vector<proto::SerialPortEntry>>> list_serial_devices(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                    p2p::EndpointId machine);

// Runs until the machine or the local end ends the session, or `stop` is set;
// then closes both channels, ends the stream and the connection, and leaves
// the reason in `state`. `stop` is set at the end in every case.
// `local_serial_port`: the local end is a serial port of this computer, whose
// setting and line changes go to the machine.
Task<void> device_session(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine, std::string device,
                          proto::SerialSettings settings, bool local_serial_port, SerialChannels channels,
                          SerialRelayState state, SerialStopSignal stop);

}  // namespace quorvel::mesh::session
