#pragma once
// The local end of a remote serial device: a person at this computer uses a
// serial device attached to another machine through a TCP port, a
// pseudo-terminal (optionally behind a symbolic link) or a serial port of
// this computer. serve_serial_pty checks the settings, makes the local end,
// starts the tasks that move its bytes and the session with the machine
// (device_session.hpp), and gives back a handle that shows where to connect.
//
// Dropping the handle ends the relay: the session stops, the local end is
// closed and the link made for a pseudo-terminal is removed (when it still
// points at that pseudo-terminal).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/session/device_session.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/socket_addr.hpp"
#include "proto/serial.hpp"

namespace quorvel::mesh::session {

namespace local_end {
// Listen for TCP connections here (port 0: any free port).
struct Listener {
  p2p::SocketAddr address;
};
// A new pseudo-terminal, with a symbolic link to it at `link` when given.
struct PseudoTerminal {
  std::optional<std::filesystem::path> link;
};
// A serial port of this computer.
struct SerialPort {
  std::filesystem::path path;
};
}  // namespace local_end

using LocalEnd = std::variant<local_end::Listener, local_end::PseudoTerminal, local_end::SerialPort>;

class SerialRelay {
 public:
  SerialRelay(std::string label, std::optional<std::filesystem::path> link, std::string pty_name,
              SerialRelayState state, SerialStopSignal stop, Watch<bool> session_ended,
              std::shared_ptr<const SerialCounts> counts = std::make_shared<SerialCounts>());
  SerialRelay(SerialRelay&& other) noexcept;
  SerialRelay& operator=(SerialRelay&&) noexcept;
  SerialRelay(const SerialRelay&) = delete;
  SerialRelay& operator=(const SerialRelay&) = delete;
  ~SerialRelay();

  // Where the user connects: the address listened on, the serial port's
  // path, the link's path, or else the pseudo-terminal's own name.
  const std::string& label() const { return label_; }
  const std::optional<std::filesystem::path>& link() const { return link_; }
  SerialRelayState state() const { return state_; }
  SerialStopSignal stop_signal() const { return stop_; }
  // The bytes received from the machine and sent to it so far.
  const SerialCounts& counts() const { return *counts_; }

  // Asks the session to end; it closes the local end as it goes.
  void stop();
  // Returns once the session task has ended.
  Task<void> ended() const;

 private:
  void release();

  std::string label_;
  std::optional<std::filesystem::path> link_;
  std::string pty_name_;
  SerialRelayState state_;
  SerialStopSignal stop_;
  Watch<bool> session_ended_;
  std::shared_ptr<const SerialCounts> counts_;
  bool live_ = true;
};

// Makes the local end and starts the relay on `executor` (the listener's task
// and the session task run there; a pseudo-terminal or serial port gets two
// threads). Returns once the local end exists.
Result<SerialRelay> serve_serial_pty(boost::asio::any_io_executor executor, std::shared_ptr<p2p::Endpoint> endpoint,
                                     p2p::EndpointId machine, std::string device, proto::SerialSettings settings,
                                     LocalEnd local);

// A port's file descriptor, closed with this.
class OpenPort {
 public:
  explicit OpenPort(int fd) : fd_(fd) {}
  OpenPort(OpenPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenPort& operator=(OpenPort&& other) noexcept;
  ~OpenPort();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a serial port of this computer with the settings (checked again
// first), raw, not as the controlling terminal.
Result<OpenPort> open_local_serial_port(const std::filesystem::path& path, const proto::SerialSettings& settings);

}  // namespace quorvel::mesh::session
