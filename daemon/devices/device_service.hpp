#pragma once
// "quorvel/device/1": one request a connection, on its one stream.
//
//   List                the machine's serial ports (device permission)
//   Open(port, settings) the port, then its bytes both ways on the stream,
//                        with setting changes, DTR/RTS and break from the
//                        peer, until either side ends or the peer loses the
//                        device permission ("revoked")
//
// A port is open for one session at a time across all peers. Every refusal
// is audited and answered with a text the peer shows; the connection ends
// with 0 "done" (or 403, 429, 4033 from admission, 408 "idle" when no
// request comes within 30 seconds).

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/run/agent.hpp"
#include "p2p/router.hpp"
#include "proto/serial.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t max_device_request_bytes = 65536;
inline constexpr std::size_t max_serial_message_bytes = 16448;

struct DevicePorts {
  std::filesystem::path sysfs = "/sys";
  // Offered after the system's own (a pseudo-terminal a program made, say).
  std::vector<proto::SerialPortEntry> extra_ports;

  std::mutex mutex;
  std::set<std::string> in_use;
};

// The system's ports, then the extra ones; at most 256.
std::vector<proto::SerialPortEntry> list_serial_ports(const DevicePorts& ports);

class DeviceService final : public p2p::ProtocolHandler {
 public:
  DeviceService(Agent agent, std::shared_ptr<DevicePorts> ports) : agent_(std::move(agent)), ports_(std::move(ports)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  Agent agent_;
  std::shared_ptr<DevicePorts> ports_;
};

}  // namespace quorvel::daemon
