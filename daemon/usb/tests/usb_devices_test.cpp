// The machine's USB devices read from a copy of the sysfs tree, the shared
// list's entries, and the `usb list` report over both.
#include "daemon/usb/usb_devices.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/cli/offer_commands.hpp"
#include "daemon/tests/temp_dir.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

// A throwaway sysfs tree with just the USB devices folder. `root` must stay declared before
// `devices`, because members are initialised in that order and the path is built from it.
struct Sysfs {
  testing::TempDir root;
  fs::path devices = root.path / "bus/usb/devices";

  Sysfs() { fs::create_directories(devices); }
  // Writes one file per attribute and returns the device's folder, so a test can add interfaces or
  // a driver link to it.
  fs::path device(const std::string& busid, std::map<std::string, std::string> attributes) {
    const fs::path dir = devices / busid;
    fs::create_directories(dir);
    for (const auto& [name, value] : attributes) std::ofstream(dir / name) << value;
    return dir;
  }
  // The speed ends in a newline and the other values do not; both forms must read alike. No
  // bDeviceClass is given, so tests add it where it matters.
  static std::map<std::string, std::string> ids(const char* vendor, const char* product) {
    return {{"busnum", "1"}, {"devnum", "5"}, {"idVendor", vendor}, {"idProduct", product}, {"speed", "12\n"}};
  }
};

TEST(UsbDevices, DevicesAreDescribedFromTheirSysfsFolders) {
  Sysfs sys;
  sys.device("1-1.2", Sysfs::ids("0403", "6001"));
  auto named = Sysfs::ids("046d", "c52b");
  named["manufacturer"] = "Example\n";
  named["product"] = "Receiver";
  // A speed the reader has no name for; it is expected as Unknown below, not as an error.
  named["speed"] = "2500";
  sys.device("1-3", named);
  auto hub = Sysfs::ids("1d6b", "0002");
  // Class 09 is the USB class code for hubs.
  hub["bDeviceClass"] = "09";
  sys.device("2-1", hub);
  const fs::path cam = sys.device("2-2", Sysfs::ids("0c45", "6366"));
  // The transfer type sits in an endpoint folder inside the interface folder, so finding an
  // isochronous device means looking two levels down.
  fs::create_directories(cam / "2-2:1.0" / "ep_81");
  std::ofstream(cam / "2-2:1.0" / "ep_81" / "type") << "Isoc\n";
  const fs::path taken = sys.device("3-1", Sysfs::ids("1234", "5678"));
  fs::create_directories(sys.root.path / "bus/usb/drivers/usbip-host");
  // A device whose driver link leads to usbip-host is already handed out, which the report shows
  // as "in use".
  fs::create_directory_symlink(sys.root.path / "bus/usb/drivers/usbip-host", taken / "driver");
  auto no_devnum = Sysfs::ids("aaaa", "bbbb");
  // Without a devnum the folder cannot be described, and the device is left out of the list.
  no_devnum.erase("devnum");
  sys.device("3-2", no_devnum);
  // Neither a root hub's name nor an interface's name is a bus ID, so this folder and the next are
  // passed over. Of the eight folders made here, five are listed.
  sys.device("usb1", Sysfs::ids("1d6b", "0002"));
  sys.device("1-1:1.0", Sysfs::ids("1d6b", "0002"));

  const auto devices = list_usb_devices(sys.root.path);
  std::vector<std::string> lines;
  for (const auto& d : devices) lines.push_back(usb_device_line(d));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "1-1.2  0403:6001  (not shared)",
                       "1-3  046d:c52b Example Receiver  (not shared)",
                       "2-1  1d6b:0002  (cannot be shared: it is a hub)",
                       "2-2  0c45:6366  (cannot be shared: it streams in real time (isochronous), which does not work "
                       "from far away)",
                       "3-1  1234:5678  (in use)",
                   }));
  EXPECT_EQ(devices[0].speed, UsbSpeed::Full);
  EXPECT_EQ(devices[1].speed, UsbSpeed::Unknown);
  // An absent class file reads as 0.
  EXPECT_EQ(devices[0].device_class, 0);
}

TEST(UsbDevices, SharedEntriesAndBusIds) {
  // IDs need four hexadecimal digits on both sides and come back in lower case; surrounding spaces
  // are dropped. Bus IDs are numbers joined by one dash and then dots, so "1-", "1-1..2" and an
  // interface such as "1-1:1.0" are refused.
  const struct {
    const char* text;
    std::string reads_as;  // "" when refused
  } cases[] = {
      {"0403:6001", "0403:6001"}, {"ABCD:EF01", "abcd:ef01"}, {" 1-1.2 ", "1-1.2"}, {"10-2", "10-2"},
      {"1-1.2.3.4", "1-1.2.3.4"}, {"0403:6001:1", ""},       {"403:6001", ""},      {"usb1", ""},
      {"1-1:1.0", ""},            {"1-", ""},                {"1234-1", ""},        {"1-1..2", ""},
  };
  for (const auto& c : cases) {
    const auto entry = parse_shared_entry(c.text);
    EXPECT_EQ(entry ? usb_entry_text(*entry) : std::string(), c.reads_as) << c.text;
  }
  // The message follows what the text resembles: "403:6001" is told about IDs alone, while "usb1"
  // is told about both forms.
  EXPECT_EQ(parse_shared_entry("403:6001").error().text(), "403:6001 is not an ID such as 0403:6001");
  EXPECT_EQ(parse_shared_entry("usb1").error().text(),
            "usb1 is neither an ID such as 0403:6001 nor a bus ID such as 1-1.2");

  testing::TempDir dir;
  std::ofstream(dir.path / "usb-shared") << "# header\n0403:6001   # the serial cable\n403:6001\n1-1.2\n0403:6001\n";
  const auto shared = read_usb_shared(dir.path / "usb-shared");
  // Of the five lines, the header and the malformed "403:6001" are dropped. The repeated 0403:6001
  // is kept, which makes three entries in file order.
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(usb_entry_text(shared[1]), "1-1.2");
  EXPECT_TRUE(read_usb_shared(dir.path / "missing").empty());
}

TEST(UsbDevices, TheListMarksWhatIsShared) {
  Sysfs sys;
  sys.device("1-1.2", Sysfs::ids("0403", "6001"));
  sys.device("1-4", Sysfs::ids("046d", "c52b"));
  testing::TempDir state;
  // No device sits on 9-9. It marks nothing in the list, yet the closing "shared:" line still
  // names it, so an entry for an unplugged device stays visible.
  ASSERT_TRUE(write_usb_shared(state.path / "usb-shared", {UsbIds{0x0403, 0x6001}, UsbBusId{"9-9"}}));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(usb_command(state.path, true, cmd::UsbList{}, sys.root.path));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "1-1.2  0403:6001  (shared)\n1-4  046d:c52b  (not shared)\nshared: 0403:6001, 9-9\n");

  // With no devices and no shared file the command still succeeds, and prints a hint in place of
  // both parts.
  Sysfs empty;
  testing::TempDir none;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(usb_command(none.path, true, cmd::UsbList{}, empty.root.path));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "no USB devices are seen here (Linux only)\nnothing is shared: `quorveld --system usb share 0403:6001`\n");
}

}  // namespace
}  // namespace quorvel::daemon
