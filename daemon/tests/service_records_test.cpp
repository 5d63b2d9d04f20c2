/*
 * Checks what the agent reports about its machine: its own description, and the serial ports found
 * by walking a sysfs tree. The port test builds a small copy of that tree from folders, attribute
 * files and symbolic links, then passes its root to the lister in place of the real one.
 */
#include "daemon/service_records.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/version.hpp"
#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(ServiceRecords, AgentInfoFillsTheFirstFive) {
  const auto info = agent_info();
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_EQ(info.agent_version, version_text);
  EXPECT_EQ(info.protocol_version, 4);
  // These two stay unset in what agent_info returns.
  EXPECT_FALSE(info.run_as);
  EXPECT_FALSE(info.internet);
}

// The target comes first, as in the filesystem call, and need not exist: the bus folders linked to
// below are never created, so a link's target name has to be enough.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(target, at);
}
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ServiceRecords, SerialPortsFromSysfs) {
  TempDir tmp;
  const auto sys = tmp.path;
  const auto usb_dev = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  put(usb_dev / "idVendor", "0403\n");
  put(usb_dev / "idProduct", "6001\n");
  put(usb_dev / "manufacturer", "Example Labs\n");
  // The byte \xff cannot occur in UTF-8; it is here to see how a damaged serial number is
  // reported.
  put(usb_dev / "serial", "A1\xff\n");
  // The port's folder lies two levels below the device that holds idVendor and the rest, so the
  // lister has to climb from the port to find them.
  const auto usb_if = usb_dev / "1-2:1.0/ttyUSB0";
  link(sys / "bus/usb-serial", usb_if / "subsystem");
  link(usb_if, sys / "class/tty/ttyUSB0/device");

  const auto pci = sys / "devices/pci0000:00/0000:00:16.3";
  link(sys / "bus/pci", pci / "subsystem");
  link(pci, sys / "class/tty/ttyS4/device");

  const auto platform = sys / "devices/platform/serial8250";
  // A platform port is still listed, with the kind Unknown.
  link(sys / "bus/platform", platform / "subsystem");
  link(platform, sys / "class/tty/ttyS0/device");

  fs::create_directories(sys / "class/tty/tty1");  // no device

  const auto ports = list_serial_ports(sys);
  ASSERT_EQ(ports.size(), 3u);
  // Ports come sorted by name, although the tree was built with ttyUSB0 first.
  EXPECT_EQ(ports[0].name, "/dev/ttyS0");
  EXPECT_TRUE(std::holds_alternative<proto::serial_port_kind::Unknown>(ports[0].kind));
  EXPECT_EQ(ports[1].name, "/dev/ttyS4");
  EXPECT_TRUE(std::holds_alternative<proto::serial_port_kind::Pci>(ports[1].kind));
  EXPECT_EQ(ports[2].name, "/dev/ttyUSB0");
  const auto& usb = std::get<proto::serial_port_kind::Usb>(ports[2].kind);
  // The attribute text is hexadecimal: "0403\n" reads as 0x0403, which is 1027 in decimal.
  EXPECT_EQ(usb.vendor_id, 0x0403);
  EXPECT_EQ(usb.product_id, 0x6001);
  EXPECT_EQ(usb.manufacturer, "Example Labs");
  // The bad byte became U+FFFD, three bytes in UTF-8, and the newline was trimmed.
  EXPECT_EQ(usb.serial_number, "A1\xEF\xBF\xBD");
  // No product file was written, so the field is absent rather than empty.
  EXPECT_FALSE(usb.product);

  EXPECT_TRUE(list_serial_ports(sys / "missing").empty());
}

}  // namespace
}  // namespace quorvel::daemon
