#include "daemon/service_records.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/text.hpp"
#include "base/version.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

proto::AgentInfo agent_info() {
  proto::AgentInfo info;
  struct utsname name {};
  if (::uname(&name) == 0) info.hostname = utf8_lossy(name.nodename);
  info.os = "linux";
  info.arch = "x86_64";
  info.agent_version = std::string(version_text);
  info.protocol_version = agent_protocol_version;
  return info;
}

namespace {

std::optional<std::string> read_attribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  const std::string_view text = trim(s.view());
  if (text.empty()) return std::nullopt;
  return utf8_lossy(text);
}

std::optional<std::uint16_t> read_hex16(const fs::path& path) {
  const auto text = read_attribute(path);
  if (!text) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::string subsystem_of(const fs::path& device) {
  std::error_code ec;
  const auto target = fs::read_symlink(device / "subsystem", ec);
  return ec ? std::string{} : target.filename().string();
}

proto::SerialPortKind kind_of(const fs::path& device) {
  const std::string subsystem = subsystem_of(device);
  if (subsystem == "usb" || subsystem == "usb-serial") {
    // The USB device itself (with its IDs) is an ancestor of the interface.
    for (fs::path at = device; at.has_relative_path() && at != at.parent_path(); at = at.parent_path()) {
      const auto vendor = read_hex16(at / "idVendor"), product = read_hex16(at / "idProduct");
      if (!vendor || !product) continue;
      proto::serial_port_kind::Usb usb;
      usb.vendor_id = *vendor;
      usb.product_id = *product;
      usb.serial_number = read_attribute(at / "serial");
      usb.manufacturer = read_attribute(at / "manufacturer");
      usb.product = read_attribute(at / "product");
      return usb;
    }
    return proto::serial_port_kind::Unknown{};
  }
  if (subsystem == "pci") return proto::serial_port_kind::Pci{};
  if (subsystem == "bluetooth") return proto::serial_port_kind::Bluetooth{};
  return proto::serial_port_kind::Unknown{};
}

auto sort_key(const proto::SerialPortEntry& entry) {
  const auto* usb = std::get_if<proto::serial_port_kind::Usb>(&entry.kind);
  return std::make_tuple(std::cref(entry.name), entry.kind.index(), usb ? usb->vendor_id : 0, usb ? usb->product_id : 0,
                         usb ? usb->serial_number : std::nullopt, usb ? usb->manufacturer : std::nullopt,
                         usb ? usb->product : std::nullopt);
}

}  // namespace

std::vector<proto::SerialPortEntry> list_serial_ports(const fs::path& sys_root) {
  std::vector<proto::SerialPortEntry> ports;
  std::error_code ec;
  for (fs::directory_iterator it(sys_root / "class" / "tty", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code device_ec;
    const auto device = fs::canonical(it->path() / "device", device_ec);
    if (device_ec) continue;  // virtual terminals and pseudo terminals sit on no device
    ports.push_back({"/dev/" + it->path().filename().string(), kind_of(device)});
  }
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

}  // namespace quorvel::daemon
