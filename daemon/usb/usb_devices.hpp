#pragma once
// The machine's USB devices as Linux shows them under
// <sysfs>/bus/usb/devices/<bus id>, and whether each can be shared. The
// sysfs root is an argument, so that tests work on a copy of the tree.
// Listing never fails: what cannot be read is left out or takes its default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/usb/usb_shared.hpp"
#include "proto/record.hpp"

namespace quorvel::daemon {

// On the wire by its index, in this order.
QV_ENUM(UsbSpeed, Unknown, Low, Full, High, Wireless, Super, SuperPlus)

struct UsbInterface {
  std::uint8_t interface_class = 0;
  std::uint8_t interface_subclass = 0;
  std::uint8_t interface_protocol = 0;
  QV_RECORD(UsbInterface, interface_class, interface_subclass, interface_protocol)
};

namespace share_state {
struct Shared {
  QV_RECORD(Shared)
};
struct NotShared {
  QV_RECORD(NotShared)
};
struct Unshareable {
  std::string reason;
  QV_TUPLE(Unshareable, reason)
};
struct InUse {
  QV_RECORD(InUse)
};
}  // namespace share_state
using ShareState =
    std::variant<share_state::Shared, share_state::NotShared, share_state::Unshareable, share_state::InUse>;

struct UsbDevice {
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  UsbSpeed speed = UsbSpeed::Unknown;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t bcd_device = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::uint8_t configuration_value = 0;
  std::uint8_t configurations = 0;
  std::vector<UsbInterface> interfaces;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product_name;
  ShareState state = share_state::NotShared{};
  // The wire order of quorvel/usb/1.
  QV_RECORD(UsbDevice, busid, busnum, devnum, speed, vendor, product, bcd_device, device_class, device_subclass,
            device_protocol, configuration_value, configurations, interfaces, manufacturer, product_name, state)
};

UsbSpeed parse_usb_speed(std::string_view text);
// "shared", "not shared", "cannot be shared: {reason}", "in use".
std::string share_state_text(const ShareState& state);
// "0403:6001"
std::string usb_ids_text(const UsbDevice& device);
// The manufacturer and product that are present, joined by a space; else the IDs.
std::string usb_device_name(const UsbDevice& device);
// "1-1.2  0403:6001 Keyboard  (shared)"; the name only when it is not the IDs.
std::string usb_device_line(const UsbDevice& device);
bool usb_entry_matches(const SharedUsbEntry& entry, const UsbDevice& device);

std::optional<UsbDevice> read_usb_device(const std::filesystem::path& sys_root, const std::string& busid);
// Sorted by bus ID, at most 256. Blocking (sysfs reads).
std::vector<UsbDevice> list_usb_devices(const std::filesystem::path& sys_root = "/sys");

}  // namespace quorvel::daemon
