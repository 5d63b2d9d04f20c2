/*
 * Pins the bytes exchanged to list and open serial ports and to drive an open one: the request,
 * its answer and the commands that follow. Line settings are written the same way in a request and
 * in a Settings command, so a change to them shows up in both tests. Malformed bytes are paired
 * with the error expected for them.
 */
#include "proto/serial.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

TEST(SerialMessages, RequestWireForms) {
  expect_wire(DeviceRequest{}, hex("00"));
  const std::string name = "/dev/ttyUSB0";
  ASSERT_EQ(name.size(), 12u);
  SerialSettings line{9600, 8, Parity::None, 1, FlowControl::None};
  // 01 says that a port is named, 0C is the length of the name, and 80 4B is 75 * 128 = 9600. Data
  // bits, parity, stop bits and flow control follow in one byte each.
  expect_wire(DeviceRequest{std::pair{name, line}},
              concat({hex("01 0C"), Bytes(name.begin(), name.end()), hex("80 4B 08 00 01 00")}));
  expect_round_trip(
      DeviceRequest{std::pair{std::string("COM1"), SerialSettings{115200, 7, Parity::Even, 2, FlowControl::Hardware}}});
  // The name is empty and the speed valid, so reading gets as far as the parity, where 03 is past
  // the last known value.
  expect_decode_error<DeviceRequest>(hex("01 00 80 4B 08 03 01 00"), DecodeErrorKind::UnknownVariant);
}

TEST(SerialMessages, AnswerWireForms) {
  expect_wire(DeviceAnswer{device_answer::Opened{}}, hex("01"));
  expect_decode_error<DeviceAnswer>(hex("03"), DecodeErrorKind::UnknownVariant);
  // The vendor number 0x2341 is a varint, 65 + 70 * 128, hence C1 46, and 0x43 fits in one byte.
  // The three closing zeros stand for the details left out.
  expect_wire(DeviceAnswer{device_answer::PortList{{{"ttyACM0", serial_port_kind::Usb{0x2341, 0x43, {}, {}, {}}}}}},
              concat({hex("00 01"), text_bytes("ttyACM0"), hex("00 C1 46 43 00 00 00")}));
  expect_round_trip(DeviceAnswer{device_answer::PortList{{{"a", serial_port_kind::Usb{1, 2, "s", "m", "p"}},
                                                          {"b", serial_port_kind::Pci{}},
                                                          {"c", serial_port_kind::Bluetooth{}},
                                                          {"d", serial_port_kind::Unknown{}}}}});
  expect_wire(DeviceAnswer{device_answer::Refused{"busy"}}, concat({hex("02"), text_bytes("busy")}));
  // The list is well formed up to the kind of its one port. Four kinds exist, so 04 is unknown and
  // fails the whole answer.
  expect_decode_error<DeviceAnswer>(concat({hex("00 01"), text_bytes("x"), hex("04")}),
                                    DecodeErrorKind::UnknownVariant);
}

TEST(SerialMessages, CommandWireForms) {
  expect_wire(SerialCommand{serial_command::Data{{1, 2}}}, hex("05 02 01 02"));
  // 19200 takes three bytes: 0 + 22 * 128 + 1 * 16384. The last three are odd parity, one stop bit
  // and software flow control.
  expect_wire(SerialCommand{serial_command::Settings{{19200, 8, Parity::Odd, 1, FlowControl::Software}}},
              hex("01 80 96 01 08 01 01 01"));
  expect_wire(SerialCommand{serial_command::TwoValues{1, 0}}, hex("02 01 00"));
  expect_wire(SerialCommand{serial_command::OneValue{7}}, hex("03 07"));
  expect_wire(SerialCommand{serial_command::FourValues{1, 2, 3, 4}}, hex("04 01 02 03 04"));
  expect_wire(SerialCommand{serial_command::Block{{9}}}, hex("00 01 09"));
}

}  // namespace
}  // namespace quorvel::proto
