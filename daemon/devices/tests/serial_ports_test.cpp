// The machine's serial ports read from a tree laid out as sysfs lays them out.
#include "daemon/devices/serial_ports.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace kind = proto::serial_port_kind;

struct Sysfs {
  testing::TempDir root;

  fs::path folder(const std::string& under, std::map<std::string, std::string> attributes = {}) {
    const fs::path dir = root.path / under;
    fs::create_directories(dir);
    for (const auto& [name, value] : attributes) std::ofstream(dir / name) << value;
    return dir;
  }
  // class/tty/<name>, with its device link to devices/<device> on `bus`.
  void tty(const std::string& name, const std::string& device = "", const std::string& bus = "") {
    const fs::path dir = folder("class/tty/" + name);
    if (device.empty()) return;
    const fs::path target = folder("devices/" + device);
    fs::create_directories(root.path / "bus" / bus);
    fs::create_directory_symlink(fs::relative(root.path / "bus" / bus, target), target / "subsystem");
    fs::create_directory_symlink(fs::relative(target, dir), dir / "device");
  }
};

TEST(SerialPorts, PortsAreListedByNameWithTheirKind) {
  Sysfs sys;
  sys.folder("devices/pci0000:00/usb1/1-1", {{"idVendor", "0403\n"},
                                             {"idProduct", "6001\n"},
                                             {"manufacturer", "Example Labs\n"},
                                             {"product", "FT232R USB UART\n"},
                                             {"serial", "A1B2C3\n"}});
  sys.tty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial");
  sys.folder("devices/pci0000:00/usb1/1-2", {{"idVendor", "2341"}, {"idProduct", "0043"}});
  sys.tty("ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0", "usb");
  sys.tty("ttyS0", "pnp0/00:01", "pnp");
  sys.tty("ttyX0", "virtual/odd", "something");
  sys.tty("rfcomm0");
  sys.tty("tty1");   // a virtual console: no device
  sys.tty("ptmx");

  const auto ports = system_serial_ports(sys.root.path);
  std::vector<std::string> names;
  for (const auto& port : ports) names.push_back(port.name);
  ASSERT_EQ(names, (std::vector<std::string>{"/dev/rfcomm0", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0",
                                             "/dev/ttyX0"}));

  EXPECT_TRUE(std::holds_alternative<kind::Bluetooth>(ports[0].kind));
  const auto* modem = std::get_if<kind::Usb>(&ports[1].kind);
  ASSERT_NE(modem, nullptr);
  EXPECT_EQ(modem->vendor_id, 0x2341);
  EXPECT_EQ(modem->product_id, 0x0043);
  EXPECT_FALSE(modem->manufacturer);
  EXPECT_TRUE(std::holds_alternative<kind::Pci>(ports[2].kind));
  const auto* adapter = std::get_if<kind::Usb>(&ports[3].kind);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->vendor_id, 0x0403);
  EXPECT_EQ(adapter->product_id, 0x6001);
  EXPECT_EQ(adapter->manufacturer, "Example Labs");
  EXPECT_EQ(adapter->product, "FT232R USB UART");
  EXPECT_EQ(adapter->serial_number, "A1B2C3");
  EXPECT_TRUE(std::holds_alternative<kind::Unknown>(ports[4].kind));
}

TEST(SerialPorts, AMissingTreeOrBadIdsGiveWhatCanBeRead) {
  Sysfs sys;
  EXPECT_TRUE(system_serial_ports(sys.root.path / "absent").empty());
  sys.folder("devices/usb1/1-1", {{"idVendor", "zz"}, {"idProduct", "6001"}});
  sys.tty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial");
  const auto ports = system_serial_ports(sys.root.path);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<kind::Unknown>(ports[0].kind));
}

}  // namespace
}  // namespace quorvel::daemon
