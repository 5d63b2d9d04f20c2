/*
 * Reads USB devices out of a sysfs tree into UsbDevice values and puts them into words for people.
 * list_usb_devices walks the device directory and passes UTF-8 names to read_usb_device, which
 * reads small attribute files through the helpers and then settles a first share state from the
 * classes, the endpoints and the bound driver. That state is never Shared, because the owner's
 * list is not consulted here; a caller applies it with usb_entry_matches. Nothing is kept between
 * calls, so two calls can differ as devices come and go.
 */
#include "daemon/usb/usb_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/clean_text.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_devices = 256;
constexpr std::size_t max_name_chars = 128;
constexpr std::uint8_t hub_class = 9;

// Trimmed because sysfs ends its values with a newline, which the exact comparisons and the number
// parsing would not accept. An empty attribute gives an empty string, not none.
std::optional<std::string> read_attribute(const fs::path& dir, const char* name) {
  auto text = read_text_file(dir / name);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

// The first 128 characters; none when empty.
std::optional<std::string> read_text_attribute(const fs::path& dir, const char* name) {
  auto text = read_attribute(dir, name);
  if (!text || text->empty()) return std::nullopt;
  std::size_t at = 0, chars = 0;
  // Steps by whole characters, so that the cut does not split one: 200 characters of two bytes
  // each stop at byte 256, after 128 of them.
  while (at < text->size() && chars < max_name_chars) {
    at += utf8_char_bytes(static_cast<unsigned char>((*text)[at]));
    ++chars;
  }
  // A last character whose bytes are cut short can push the position past the end, hence the
  // minimum.
  return text->substr(0, std::min(at, text->size()));
}

// Reads an unsigned number that must fill the whole attribute and fit T. None covers a missing
// file, stray characters and overflow alike, so callers choose between giving up and a default.
template <class T>
std::optional<T> read_number(const fs::path& dir, const char* name, int base) {
  auto text = read_attribute(dir, name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars takes no plus sign, so one is dropped by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // With base 16 and an 8-bit T, "09" gives 9, while "1ff" is 511, above 255, and gives none.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(value);
}

// The last part of the link's target: "../../bus/usb/drivers/usbip-host" gives "usbip-host". The
// target itself is not opened. A missing link, as when no driver is bound, gives none.
std::optional<std::string> link_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  const std::string name = target.filename().string();
  if (name.empty() || !is_utf8(name)) return std::nullopt;
  return name;
}

// Looks at the "ep_" directories inside one interface's directory. An error ends the loop and
// counts as finding none.
bool has_isochronous_endpoint(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!utf8_lossy(it->path().filename().string()).starts_with("ep_")) continue;
    if (auto type = read_attribute(it->path(), "type"); type && *type == "Isoc") return true;
  }
  return false;
}

}  // namespace

// Matches the exact text of the sysfs attribute, in megabits per second. 10000 and 20000 share one
// value, and text not listed here becomes Unknown, not an error.
UsbSpeed parse_usb_speed(std::string_view text) {
  if (text == "1.5") return UsbSpeed::Low;
  if (text == "12") return UsbSpeed::Full;
  if (text == "480") return UsbSpeed::High;
  if (text == "53.3-480") return UsbSpeed::Wireless;
  if (text == "5000") return UsbSpeed::Super;
  if (text == "10000" || text == "20000") return UsbSpeed::SuperPlus;
  return UsbSpeed::Unknown;
}

// The last return stands for InUse; an alternative added to ShareState needs its own test before
// it, or it would read "in use".
std::string share_state_text(const ShareState& state) {
  if (std::holds_alternative<share_state::Shared>(state)) return "shared";
  if (std::holds_alternative<share_state::NotShared>(state)) return "not shared";
  if (const auto* u = std::get_if<share_state::Unshareable>(&state)) return "cannot be shared: " + u->reason;
  return "in use";
}

std::string usb_ids_text(const UsbDevice& device) {
  return fmt::format("{:04x}:{:04x}", device.vendor, device.product);
}

// Either part may be absent, so the space goes in only once something stands before it. With
// neither, the result equals usb_ids_text, which other code compares against.
std::string usb_device_name(const UsbDevice& device) {
  std::string name;
  for (const auto* part : {&device.manufacturer, &device.product_name}) {
    if (!*part) continue;
    if (!name.empty()) name += ' ';
    name += **part;
  }
  return name.empty() ? usb_ids_text(device) : name;
}

std::string usb_device_line(const UsbDevice& device) {
  std::string line = device.busid + "  " + usb_ids_text(device);
  // Without this test a nameless device would show its IDs twice.
  if (const std::string name = usb_device_name(device); name != usb_ids_text(device)) line += " " + name;
  return line + "  (" + share_state_text(device.state) + ")";
}

// An entry by IDs matches all devices with that vendor and product; an entry by bus ID matches
// whatever is plugged in at that place.
bool usb_entry_matches(const SharedUsbEntry& entry, const UsbDevice& device) {
  if (const auto* ids = std::get_if<UsbIds>(&entry))
    return ids->vendor == device.vendor && ids->product == device.product;
  return std::get<UsbBusId>(entry).busid == device.busid;
}

std::optional<UsbDevice> read_usb_device(const fs::path& sys_root, const std::string& busid) {
  // Checked before the path is built, so that text that is not a bus ID does not become part of
  // it.
  if (!is_bus_id(busid)) return std::nullopt;
  const fs::path dir = sys_root / "bus/usb/devices" / busid;
  UsbDevice d;
  d.busid = busid;
  const auto busnum = read_number<std::uint32_t>(dir, "busnum", 10);
  const auto devnum = read_number<std::uint32_t>(dir, "devnum", 10);
  const auto vendor = read_number<std::uint16_t>(dir, "idVendor", 16);
  const auto product = read_number<std::uint16_t>(dir, "idProduct", 16);
  // These four identify the device, so it is dropped when one cannot be read. The attributes below
  // fall back to Unknown, 0 or none.
  if (!busnum || !devnum || !vendor || !product) return std::nullopt;
  d.busnum = *busnum;
  d.devnum = *devnum;
  d.vendor = *vendor;
  d.product = *product;
  if (auto speed = read_attribute(dir, "speed")) d.speed = parse_usb_speed(*speed);
  d.bcd_device = read_number<std::uint16_t>(dir, "bcdDevice", 16).value_or(0);
  d.device_class = read_number<std::uint8_t>(dir, "bDeviceClass", 16).value_or(0);
  d.device_subclass = read_number<std::uint8_t>(dir, "bDeviceSubClass", 16).value_or(0);
  d.device_protocol = read_number<std::uint8_t>(dir, "bDeviceProtocol", 16).value_or(0);
  d.configuration_value = read_number<std::uint8_t>(dir, "bConfigurationValue", 10).value_or(0);
  d.configurations = read_number<std::uint8_t>(dir, "bNumConfigurations", 10).value_or(0);
  d.manufacturer = read_text_attribute(dir, "manufacturer");
  d.product_name = read_text_attribute(dir, "product");

  // Interfaces are the directories "<bus id>:<config>.<number>", by number.
  std::vector<std::pair<std::uint8_t, UsbInterface>> interfaces;
  bool isochronous = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The colon matters: for "1-1" it admits "1-1:1.0" but not the child device "1-1.2".
    if (!is_utf8(name) || !name.starts_with(busid + ":")) continue;
    const fs::path idir = it->path();
    UsbInterface i;
    i.interface_class = read_number<std::uint8_t>(idir, "bInterfaceClass", 16).value_or(0);
    i.interface_subclass = read_number<std::uint8_t>(idir, "bInterfaceSubClass", 16).value_or(0);
    i.interface_protocol = read_number<std::uint8_t>(idir, "bInterfaceProtocol", 16).value_or(0);
    interfaces.emplace_back(read_number<std::uint8_t>(idir, "bInterfaceNumber", 16).value_or(0), i);
    isochronous = isochronous || has_isochronous_endpoint(idir);
  }
  // Directory order is unspecified, so the interfaces are sorted by number. Being stable, the sort
  // leaves equal numbers, such as several that defaulted to 0, in the order they were found.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, i] : interfaces) d.interfaces.push_back(i);

  // Both levels are tested, as a device may state its class only on its interfaces.
  const bool hub =
      d.device_class == hub_class || std::any_of(d.interfaces.begin(), d.interfaces.end(),
                                                 [](const auto& i) { return i.interface_class == hub_class; });
  // The first match wins: a hub is reported as a hub even with isochronous endpoints, and an
  // unshareable device stays so even when bound to usbip-host. No driver link compares unequal and
  // ends in NotShared.
  if (hub) d.state = share_state::Unshareable{"it is a hub"};
  else if (isochronous)
    d.state = share_state::Unshareable{"it streams in real time (isochronous), which does not work from far away"};
  else if (link_name(dir / "driver") == std::optional<std::string>("usbip-host"))
    d.state = share_state::InUse{};
  else
    d.state = share_state::NotShared{};
  return d;
}

std::vector<UsbDevice> list_usb_devices(const fs::path& sys_root) {
  std::vector<UsbDevice> out;
  std::error_code ec;
  for (fs::directory_iterator it(sys_root / "bus/usb/devices", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_utf8(name)) continue;
    // Entries that are not devices, such as interface directories, lack the identifying numbers
    // and drop out here.
    if (auto device = read_usb_device(sys_root, name)) out.push_back(std::move(*device));
  }
  // Sorted before the cut, so that which devices remain does not hang on directory order. The
  // order is that of text: "1-10" comes before "1-2".
  std::sort(out.begin(), out.end(), [](const UsbDevice& a, const UsbDevice& b) { return a.busid < b.busid; });
  if (out.size() > max_devices) out.resize(max_devices);
  return out;
}

}  // namespace quorvel::daemon
