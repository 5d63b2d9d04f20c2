#pragma once
// The USB devices this machine's owner shares, in `usb-shared` of the state
// directory: one entry a line, either a device by its IDs (that device
// wherever it is plugged in) or a port by its bus ID (whatever is plugged in
// there).
//
//   # USB devices this machine shares: vendor:product IDs, or bus IDs. See quorveld usb.
//   0403:6001
//   1-1.2
//
// Reading never fails: a missing, unreadable or damaged file shares fewer
// devices, never more. The file is written in place (a running daemon reads
// it anew whenever it describes the devices).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view usb_shared_file_name = "usb-shared";

struct UsbIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  bool operator==(const UsbIds&) const = default;
};
struct UsbBusId {
  std::string busid;
  bool operator==(const UsbBusId&) const = default;
};
using SharedUsbEntry = std::variant<UsbIds, UsbBusId>;

// A bus number of 1 to 3 digits, "-", then port numbers of 1 to 3 digits
// joined by "." (1-1.2); at most 31 characters.
bool is_bus_id(std::string_view text);

// "0403:6001" or the bus ID.
std::string usb_entry_text(const SharedUsbEntry& entry);

// Errors: "{} is not an ID such as 0403:6001", "{} is neither an ID such as
// 0403:6001 nor a bus ID such as 1-1.2".
Result<SharedUsbEntry> parse_shared_entry(std::string_view text);

std::vector<SharedUsbEntry> read_usb_shared(const std::filesystem::path& path);
Result<void> write_usb_shared(const std::filesystem::path& path, const std::vector<SharedUsbEntry>& entries);

}  // namespace quorvel::daemon
