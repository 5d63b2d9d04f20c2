// Serial devices through `quorveld run` as a process: a pseudo-terminal
// offered with --serial-port stands in for the machine's serial port, and a
// peer of the test world opens it on quorvel/device/1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "control/store/rules.hpp"
#include "daemon/devices/device_service.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/session/device_session.hpp"
#include "mesh/session/serial_line.hpp"
#include "mesh/session/tests/pty_port.hpp"
#include "mesh/rules/draft.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;

using Pty = quorvel::testing::PtyPort;

std::string stty_all(const std::string& tty) {
  std::string out;
  FILE* p = ::popen(("stty -a -F " + tty).c_str(), "r");
  if (!p) return out;
  char buf[64];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return " " + out;
}
bool stty_has(const std::string& tty, const std::string& word) {
  std::istringstream words(stty_all(tty));
  for (std::string w; words >> w;)
    if (w == word) return true;
  return false;
}

// The speed as the kernel holds it: stty here shows 0 for a speed without a
// Bxxx constant.
std::uint32_t kernel_speed(const std::string& tty) {
  const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  auto settings = mesh::session::read_serial_settings(fd);
  ::close(fd);
  return settings ? settings->baud : 0;
}

proto::SerialMessage seven_even_two() {
  proto::SerialSettings settings;
  settings.baud = 250000;
  settings.data_bits = 7;
  settings.parity = proto::Parity::Even;
  settings.stop_bits = 2;
  settings.flow = proto::FlowControl::Hardware;
  return proto::serial_message::Settings{settings};
}

// Made outside a coroutine, as g++ 12 mishandles a braced list inside one.
std::vector<proto::SerialMessage> line_changes_then_x() {
  return {seven_even_two(), proto::serial_message::Lines{true, false}, proto::serial_message::Break{true},
          proto::serial_message::Break{false}, proto::serial_message::Data{{'x'}}};
}

proto::RuleSpec rule(const std::string& from, const std::string& to, std::uint8_t bits) {
  return proto::RuleSpec{proto::selector::Device{from}, proto::selector::Device{to}, proto::Permissions{bits}};
}

proto::DeviceRequest open_request(std::string port, std::uint32_t baud) {
  proto::SerialSettings settings;
  settings.baud = baud;
  return proto::DeviceRequest{std::make_pair(std::move(port), settings)};
}

// Made outside a coroutine: g++ 12 cannot take a braced list of string
// literals inside one.
std::vector<std::string> offering(const std::string& port) { return {"--serial-port", port}; }

// Carol may do `bits` on nas, which serves the pseudo-terminal; once carol is let in.
Task<ServedMachine> serve_office(World& world, Office& o, std::uint8_t bits, const Pty& pty) {
  {
    auto locked = world.server().lock_store();
    const auto rules = store::store_rules(locked, world.network);
    if (!rules) throw std::runtime_error("no rules");
    for (const auto& r : *rules) (void)store::store_remove_rule(locked, world.network, r.id);
    (void)store::store_add_rule(locked, world.network, rule(o.carol.name, o.nas.name, bits));
  }
  auto machine = co_await serve_machine(world, std::move(o.nas), {}, offering(pty.name));
  if (auto online = co_await until_online(world, machine); !online)
    throw std::runtime_error("not online: " + machine.err());
  auto admitted = co_await admitted_connection(*o.carol.endpoint, machine.id());
  if (!admitted) throw std::runtime_error("carol never admitted: " + machine.err());
  admitted->close(0, "done");
  co_return machine;
}

struct DeviceStream {
  std::shared_ptr<p2p::Connection> conn;
  p2p::QuicBiStream stream;
};

Task<DeviceStream> ask_device(p2p::Endpoint& peer, const proto::EndpointId& machine,
                              const proto::DeviceRequest& request) {
  auto conn = co_await peer.connect(machine, std::string(mesh::session::device_protocol));
  if (!conn) throw std::runtime_error(conn.error().text());
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) throw std::runtime_error(stream.error().text());
  auto sent = co_await proto::send_frame(*stream->send, request);
  if (!sent) throw std::runtime_error(sent.error().text());
  co_return DeviceStream{*conn, std::move(*stream)};
}

TEST(SerialDevices, BytesGoBothWaysThroughTheMachinesPortAtTheSpeedAsked) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    Pty pty;
    auto machine = co_await serve_office(world, o, proto::Permissions::device, pty);

    // The list holds the offered port.
    auto listing = co_await ask_device(*o.carol.endpoint, machine.id(), proto::DeviceRequest{});
    auto list = co_await proto::recv_frame<proto::DeviceAnswer>(*listing.stream.recv);
    CO_ASSERT_TRUE(list.has_value());
    const auto* ports = std::get_if<proto::device_answer::PortList>(&*list);
    CO_ASSERT_TRUE(ports != nullptr);
    bool listed = false;
    for (const auto& port : ports->ports) listed = listed || port.name == pty.name;
    EXPECT_TRUE(listed);

    auto session = co_await ask_device(*o.carol.endpoint, machine.id(), open_request(pty.name, 250000));
    auto answer = co_await proto::recv_frame<proto::DeviceAnswer>(*session.stream.recv);
    CO_ASSERT_TRUE(answer.has_value());
    if (!std::holds_alternative<proto::device_answer::Opened>(*answer)) ADD_FAILURE() << machine.err();
    CO_ASSERT_TRUE(std::holds_alternative<proto::device_answer::Opened>(*answer));
    EXPECT_EQ(kernel_speed(pty.name), 250000u);
    EXPECT_TRUE(stty_has(pty.name, "cs8")) << stty_all(pty.name);
    EXPECT_TRUE(stty_has(pty.name, "-parenb")) << stty_all(pty.name);

    const proto::SerialMessage typed{proto::serial_message::Data{{'a', 't', '\r'}}};
    auto typed_sent = co_await proto::send_frame(*session.stream.send, typed);
    CO_ASSERT_TRUE(typed_sent.has_value());
    EXPECT_EQ(pty.read(3), "at\r");

    CO_ASSERT_TRUE(::write(pty.master, "OK\r\n", 4) == 4);
    std::string back;
    while (back.size() < 4) {
      auto message = co_await proto::recv_frame<proto::SerialMessage>(*session.stream.recv);
      CO_ASSERT_TRUE(message.has_value());
      const auto* data = std::get_if<proto::serial_message::Data>(&*message);
      CO_ASSERT_TRUE(data != nullptr);
      back.append(data->bytes.begin(), data->bytes.end());
    }
    EXPECT_EQ(back, "OK\r\n");

    // The peer changes the line settings of the open port, sets DTR and RTS
    // and sends a break, then types on. The port's writer takes them in
    // order, so the settings hold once the later byte came out (a
    // pseudo-terminal keeps 8 bits without parity whatever it is told, and
    // has no modem lines and no break: it refuses those, and the session
    // goes on).
    const std::vector<proto::SerialMessage> changes = line_changes_then_x();
    for (const auto& change : changes) {
      auto change_sent = co_await proto::send_frame(*session.stream.send, change);
      CO_ASSERT_TRUE(change_sent.has_value());
    }
    EXPECT_EQ(pty.read(1), "x");
    EXPECT_TRUE(stty_has(pty.name, "cstopb")) << stty_all(pty.name);
    EXPECT_TRUE(stty_has(pty.name, "crtscts")) << stty_all(pty.name);

    // A second session on the same port is refused while the first runs.
    auto second = co_await ask_device(*o.carol.endpoint, machine.id(), open_request(pty.name, 9600));
    auto busy = co_await proto::recv_frame<proto::DeviceAnswer>(*second.stream.recv);
    CO_ASSERT_TRUE(busy.has_value());
    const auto* in_use = std::get_if<proto::device_answer::Refused>(&*busy);
    CO_ASSERT_TRUE(in_use != nullptr);
    EXPECT_EQ(in_use->reason, "another device is using " + pty.name);

    // The peer ends the session; the machine closes the port and records it.
    (void)co_await session.stream.send->finish();
    auto closed = co_await closed_within(*session.conn);
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("DeviceClose", "\"received\":4,\"sent\":4"); }))
        << machine.err();
    EXPECT_TRUE(machine.has_record("DeviceOpen", "250000 8N1"));
    EXPECT_TRUE(machine.has_record("DeviceOpen", "in use"));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(SerialDevices, APeerWithoutTheDevicePermissionIsRefusedAndRecorded) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    Pty pty;
    auto machine = co_await serve_office(world, o, proto::Permissions::read, pty);
    const std::string refusal =
        "this device may not use the serial ports of this machine; an admin can allow it with the device permission";

    auto listing = co_await ask_device(*o.carol.endpoint, machine.id(), proto::DeviceRequest{});
    auto list = co_await proto::recv_frame<proto::DeviceAnswer>(*listing.stream.recv);
    CO_ASSERT_TRUE(list.has_value());
    const auto* list_refused = std::get_if<proto::device_answer::Refused>(&*list);
    CO_ASSERT_TRUE(list_refused != nullptr);
    EXPECT_EQ(list_refused->reason, refusal);

    auto opening = co_await ask_device(*o.carol.endpoint, machine.id(), open_request(pty.name, 115200));
    auto open = co_await proto::recv_frame<proto::DeviceAnswer>(*opening.stream.recv);
    CO_ASSERT_TRUE(open.has_value());
    const auto* open_refused = std::get_if<proto::device_answer::Refused>(&*open);
    CO_ASSERT_TRUE(open_refused != nullptr);
    EXPECT_EQ(open_refused->reason, refusal);
    auto closed = co_await closed_within(*opening.conn);
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_NE(closed->text().find("done"), std::string::npos);

    EXPECT_TRUE(
        machine.has_record("\"Denied\":{\"needed\":\"Device\",\"request\":\"list serial ports\"}", hex(o.carol.id())));
    EXPECT_TRUE(machine.has_record("DeviceOpen", "no rule allows it"));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
