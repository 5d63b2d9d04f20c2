#include "daemon/devices/serial_ports.hpp"

#include <algorithm>
#include <charconv>

#include "base/clean_text.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_text_chars = 128;

std::optional<std::string> read_text(const fs::path& dir, const char* name) {
  auto text = read_text_file(dir / name);
  if (!text) return std::nullopt;
  std::string value(trim(*text));
  if (value.empty()) return std::nullopt;
  // Cut at a character's start, never inside one.
  std::size_t at = 0, chars = 0;
  while (at < value.size() && chars < max_text_chars) {
    at += utf8_char_bytes(static_cast<unsigned char>(value[at]));
    ++chars;
  }
  value.resize(std::min(at, value.size()));
  return utf8_lossy(value);
}

std::optional<std::uint16_t> read_hex16(const fs::path& dir, const char* name) {
  auto text = read_text(dir, name);
  if (!text || text->size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The name of the folder a link in `dir` leads to, e.g. the bus of `subsystem`.
std::string link_target_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// The USB device above a port's device folder: the first folder upwards that
// holds idVendor and idProduct (a usb-serial port sits two levels below it, a
// modem's interface one).
std::optional<proto::serial_port_kind::Usb> usb_device_above(fs::path dir, const fs::path& sysfs) {
  const fs::path devices = fs::weakly_canonical(sysfs / "devices");
  for (int up = 0; up < 4 && dir.has_relative_path(); ++up, dir = dir.parent_path()) {
    if (!dir.string().starts_with(devices.string())) break;
    auto vendor = read_hex16(dir, "idVendor");
    auto product = read_hex16(dir, "idProduct");
    if (vendor && product)
      return proto::serial_port_kind::Usb{*vendor, *product, read_text(dir, "serial"),
                                          read_text(dir, "manufacturer"), read_text(dir, "product")};
  }
  return std::nullopt;
}

proto::SerialPortKind kind_of(const fs::path& tty, const std::string& name, const fs::path& sysfs) {
  if (name.starts_with("rfcomm")) return proto::serial_port_kind::Bluetooth{};
  std::error_code ec;
  const fs::path device = fs::canonical(tty / "device", ec);
  if (ec) return proto::serial_port_kind::Unknown{};
  const std::string bus = link_target_name(device / "subsystem");
  if (bus == "usb-serial" || bus == "usb") {
    if (auto usb = usb_device_above(device, sysfs)) return *usb;
    return proto::serial_port_kind::Unknown{};
  }
  if (bus == "pci" || bus == "pnp" || bus == "platform" || bus == "serial-base") return proto::serial_port_kind::Pci{};
  if (bus == "bluetooth") return proto::serial_port_kind::Bluetooth{};
  return proto::serial_port_kind::Unknown{};
}

}  // namespace

std::vector<proto::SerialPortEntry> system_serial_ports(const fs::path& sysfs) {
  std::vector<proto::SerialPortEntry> ports;
  std::error_code ec;
  const fs::path ttys = sysfs / "class/tty";
  for (fs::directory_iterator it(ttys, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path tty = it->path();
    const std::string name = tty.filename().string();
    std::error_code link_ec;
    const bool has_device = fs::exists(tty / "device", link_ec);
    if (!has_device && !name.starts_with("rfcomm")) continue;
    ports.push_back({"/dev/" + name, kind_of(tty, name, sysfs)});
  }
  std::ranges::sort(ports, {}, &proto::SerialPortEntry::name);
  const auto repeats = std::ranges::unique(ports, {}, &proto::SerialPortEntry::name);
  ports.erase(repeats.begin(), repeats.end());
  if (ports.size() > max_serial_ports) ports.resize(max_serial_ports);
  return ports;
}

}  // namespace quorvel::daemon
