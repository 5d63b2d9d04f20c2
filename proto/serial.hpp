#pragma once
// The serial device protocol, "quorvel/device/1": a device lists a machine's
// serial ports or opens one of them.
//
//   desktop -> machine   DeviceRequest   absent (00): list the ports
//                                        | present (01): port name, SerialSettings
//   machine -> desktop   DeviceAnswer    0 PortList(SerialPortEntry[]) | 1 Opened | 2 Refused(text)
//   desktop -> machine   SerialCommand   ... while the port is open
//
//   SerialSettings   baud (u32 varint), data_bits (raw byte), parity (0 none,
//                    1 odd, 2 even), stop_bits (raw byte), flow (0 none,
//                    1 XON/XOFF, 2 RTS/CTS)
//
// What the machine writes back while the port is open belongs to the serial
// session client; here are only the messages the desktop writes and the answer
// it reads. Of SerialCommand the desktop writes Settings (when the speed on
// its side changes), TwoValues (when its side reports them) and Data; what the
// values stand for is the machine's to say.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

QV_ENUM(Parity, None, Odd, Even)
QV_ENUM(FlowControl, None, Software, Hardware)

struct SerialSettings {
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;
  FlowControl flow = FlowControl::None;
  QV_RECORD(SerialSettings, baud, data_bits, parity, stop_bits, flow)
};

struct DeviceRequest {
  // Absent: list the machine's serial ports; present: open this port.
  std::optional<std::pair<std::string, SerialSettings>> open;
  QV_TUPLE(DeviceRequest, open)
};

namespace serial_port_kind {
struct Usb {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  QV_RECORD(Usb, vendor_id, product_id, serial_number, manufacturer, product)
};
struct Pci {
  QV_RECORD(Pci)
};
struct Bluetooth {
  QV_RECORD(Bluetooth)
};
// A kind the machine could not tell; not a catch-all of newer indexes.
struct Unknown {
  QV_RECORD(Unknown)
};
}  // namespace serial_port_kind

using SerialPortKind =
    std::variant<serial_port_kind::Usb, serial_port_kind::Pci, serial_port_kind::Bluetooth, serial_port_kind::Unknown>;

struct SerialPortEntry {
  std::string name;
  SerialPortKind kind;
  QV_RECORD(SerialPortEntry, name, kind)
};

namespace device_answer {
struct PortList {
  std::vector<SerialPortEntry> ports;
  QV_TUPLE(PortList, ports)
};
struct Opened {
  QV_RECORD(Opened)
};
struct Refused {
  std::string reason;
  QV_TUPLE(Refused, reason)
};
}  // namespace device_answer

using DeviceAnswer = std::variant<device_answer::PortList, device_answer::Opened, device_answer::Refused>;

namespace serial_command {
struct Block {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Block, bytes)
};
struct Settings {
  SerialSettings settings;
  QV_TUPLE(Settings, settings)
};
struct TwoValues {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  QV_TUPLE(TwoValues, first, second)
};
struct OneValue {
  std::uint8_t value = 0;
  QV_TUPLE(OneValue, value)
};
struct FourValues {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  std::uint8_t third = 0;
  std::uint8_t fourth = 0;
  QV_TUPLE(FourValues, first, second, third, fourth)
};
// Bytes read on the desktop's side of a relay, to be written to the port.
struct Data {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Data, bytes)
};
}  // namespace serial_command

using SerialCommand = std::variant<serial_command::Block, serial_command::Settings, serial_command::TwoValues,
                                   serial_command::OneValue, serial_command::FourValues, serial_command::Data>;

// Both ways on a device stream once the port is open, one message a frame.
// The desktop writes Data, Settings, Lines, Break and Closed; the machine
// writes Data, Status (its port's input lines changed) and Closed (it ended
// the session, with its reason).
namespace serial_message {
struct Data {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Data, bytes)
};
struct Settings {
  SerialSettings settings;
  QV_TUPLE(Settings, settings)
};
struct Lines {
  bool dtr = false;
  bool rts = false;
  QV_TUPLE(Lines, dtr, rts)
};
struct Break {
  bool on = false;
  QV_TUPLE(Break, on)
};
struct Status {
  bool cts = false;
  bool dsr = false;
  bool cd = false;
  bool ri = false;
  QV_TUPLE(Status, cts, dsr, cd, ri)
};
struct Closed {
  std::string reason;
  QV_TUPLE(Closed, reason)
};
}  // namespace serial_message

using SerialMessage = std::variant<serial_message::Data, serial_message::Settings, serial_message::Lines,
                                   serial_message::Break, serial_message::Status, serial_message::Closed>;

}  // namespace quorvel::proto
