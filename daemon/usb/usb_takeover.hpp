#pragma once
// Taking a USB device over for a peer: the device goes to the kernel's
// USB/IP host driver `usbip-host` with one end of a connected pair of local
// TCP sockets, and back to its ordinary driver when the guard is dropped.
// All of it is blocking sysfs work under a sysfs root of its own ("/sys" on
// a machine; a copy of the tree in tests, whose driver files are plain
// files).

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace quorvel::daemon {

// Writes the text whole, without a line end: "writing {text} to {path}: {why}".
Result<void> write_attribute(const std::filesystem::path& path, const std::string& text);

// Gives the device back to its ordinary driver when dropped: unbound from
// usbip-host, out of its match table, probed again.
class UsbGiveBack {
 public:
  UsbGiveBack(std::filesystem::path sys_root, std::string busid)
      : sys_root_(std::move(sys_root)), busid_(std::move(busid)) {}
  UsbGiveBack(const UsbGiveBack&) = delete;
  UsbGiveBack& operator=(const UsbGiveBack&) = delete;
  ~UsbGiveBack();

 private:
  std::filesystem::path sys_root_;
  std::string busid_;
};

struct TakenDevice {
  int socket = -1;  // the daemon's end, owned by the caller
  std::unique_ptr<UsbGiveBack> give_back;
};

// Binds the device to usbip-host and hands the driver the other end of a
// socket pair. Errors: "no USB device {busid}", "the kernel module
// usbip-host is missing (on Ubuntu it is in linux-modules-extra)", "{busid}
// is not free for USB/IP (status {s})", a refused sysfs write, a socket
// failure; after binding began, a failure gives the device back first.
Result<TakenDevice> share_usb_device(const std::filesystem::path& sys_root, const std::string& busid);

// The connector end and the accepted end of a TCP connection on 127.0.0.1,
// both without small-packet delay.
Result<std::pair<int, int>> loopback_socket_pair();

}  // namespace quorvel::daemon
