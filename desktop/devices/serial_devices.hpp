#pragma once
// The Devices page's state and the pieces it decides with: the serial
// settings as a person types them ("38400 8N1", "115200,8E2,rtscts"), a
// found port as one line, and where programs on this computer find an
// attached device (a pseudo-terminal behind a link, an address, a COM port).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/session/serial_relay.hpp"
#include "proto/serial.hpp"

namespace quorvel::desktop {

enum class DeviceWay : std::uint8_t { pseudo_terminal = 0, address = 1, com_pair = 2 };

// One device of a machine that this computer uses now; dropping it ends the
// session and takes its local end away.
struct AttachedDevice {
  std::string machine;  // the machine's name
  std::string port;
  proto::SerialSettings settings;
  mesh::session::SerialRelay relay;
};

using FoundPorts = JobOutcome<std::vector<proto::SerialPortEntry>>;

struct DevicesPage {
  // The chosen machine's endpoint ID in hexadecimal; empty: none.
  std::string machine;
  // The last ports job's outcome, with the machine text it was asked for.
  std::optional<std::pair<std::string, FoundPorts>> found;
  std::string where;
  std::string settings = "9600 8N1";
  DeviceWay way = DeviceWay::pseudo_terminal;
  std::vector<AttachedDevice> attached;
  std::optional<UiJob<std::vector<proto::SerialPortEntry>>> job;
};

// Pieces split at commas and blanks, without regard to case: a speed first,
// a frame such as "8N1", and "rtscts"/"hardware" or "xonxoff"/"software".
// What is left out keeps 9600 8N1 without flow control. The errors: "{} is
// not a speed, such as 38400", "{} is not a frame such as 8N1", then the
// range checks of the speed, the data bits and the stop bits.
Result<proto::SerialSettings> parse_serial_settings(std::string_view text);

// "/dev/ttyUSB0  USB 0403:6001 FTDI FT232R", "/dev/ttyS0  built in".
std::string describe_serial_port(const proto::SerialPortEntry& port);

// Where programs here find the device of `port`, from the form's way and
// its trimmed `where` text: an address (127.0.0.1:35000 when empty), a COM
// port, or a pseudo-terminal with a link (by default ~/quorvel-{port's last
// part, letters and digits only}; none without a home folder).
Result<mesh::session::LocalEnd> device_local_end(DeviceWay way, std::string_view where, std::string_view port,
                                                 const std::optional<std::filesystem::path>& home);

}  // namespace quorvel::desktop
