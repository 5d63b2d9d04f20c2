#pragma once
// "quorvel/usb/1": one request a connection, on its one stream.
//
//   peer -> machine   UsbRequest   0 ListDevices | 1 TakeDevice(busid)
//   machine -> peer   UsbAnswer    0 Devices(UsbDevice[]) | 1 Taken(UsbDevice) | 2 Declined(text)
//
// After Taken the same stream carries the USB/IP bytes of the device both
// ways, unchanged, until the peer lets go, the connection breaks or the peer
// loses the usb permission ("revoked"); then the device goes back to its
// driver. Only devices that the owner lists in `usb-shared` are taken over,
// one peer at a time; the connection ends with 0 "done" (or 403, 429, 4033
// from admission, 408 "idle" when no request comes within 30 seconds).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "daemon/run/agent.hpp"
#include "daemon/usb/usb_devices.hpp"
#include "p2p/router.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t max_usb_request_bytes = 262144;

namespace usb_request {
struct ListDevices {
  QV_RECORD(ListDevices)
};
struct TakeDevice {
  std::string busid;
  QV_TUPLE(TakeDevice, busid)
};
}  // namespace usb_request
using UsbRequest = std::variant<usb_request::ListDevices, usb_request::TakeDevice>;

namespace usb_answer {
struct Devices {
  std::vector<UsbDevice> devices;
  QV_TUPLE(Devices, devices)
};
struct Taken {
  UsbDevice device;
  QV_TUPLE(Taken, device)
};
struct Declined {
  std::string reason;
  QV_TUPLE(Declined, reason)
};
}  // namespace usb_answer
using UsbAnswer = std::variant<usb_answer::Devices, usb_answer::Taken, usb_answer::Declined>;

// Bus IDs that may be bound to usbip-host, so that an agent that was killed
// gives them back when it starts again.
inline constexpr std::string_view usb_taken_file_name = "usb-taken";

// The devices taken over now, by bus ID, across all connections, mirrored in
// the state folder's `usb-taken` when there is one.
struct UsbTaken {
  std::mutex mutex;
  std::set<std::string> busids;
  std::optional<std::filesystem::path> file;
};

class UsbService final : public p2p::ProtocolHandler {
 public:
  // Gives back what a killed agent left bound (blocking sysfs writes).
  explicit UsbService(Agent agent);
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  Agent agent_;
  std::shared_ptr<UsbTaken> taken_;
};

}  // namespace quorvel::daemon
