// The Devices page: the serial settings as typed, a found port in words,
// where programs here find an attached device, and the page itself against
// a machine of the test world that `quorveld run` serves with a
// pseudo-terminal standing in for its serial port.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "control/store/rules.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/devices/serial_devices.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/session/serial_line.hpp"
#include "mesh/session/tests/pty_port.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::desktop {
namespace {

using testing::TestApp;

// Accepted and refused texts share one table, because each outcome is compared as a string: the
// settings written back, or the words of the error.
TEST(DeviceTexts, SettingsAsTypedAndTheirRefusals) {
  struct Case {
    std::string text;
    std::string settings;  // as shown, or the error
  };
  // Speed, frame and flow control may be split by spaces or commas, and empty pieces are skipped.
  // What is left out falls back to 9600 8N1 without flow control, but a frame alone is refused.
  // With two flow words the later one counts, so "hardware" followed by "software" gives xonxoff.
  // The last two cases differ: 20000000 is read as a number and fails the range, while 4294967296
  // is 2 to the power 32, one more than 32 bits hold, and must be refused instead of wrapping to
  // 0.
  const std::vector<Case> cases = {
      {"38400 8N1", "38400 8N1"},
      {"115200,8E2,rtscts", "115200 8E2 rtscts"},
      {"19200 7o1 XONXOFF", "19200 7O1 xonxoff"},
      {"9600, , 8N1", "9600 8N1"},
      {"", "9600 8N1"},
      {"+250000 hardware 5n1 software", "250000 5N1 xonxoff"},
      {"8N1", "8N1 is not a speed, such as 38400"},
      {"9600 8N", "8N is not a frame such as 8N1"},
      {"9600 9N1", "9 data bits: use 5 to 8"},
      {"9600 8N3", "3 stop bits: use 1 or 2"},
      {"20000000", "speed 20000000 is not between 50 and 12000000"},
      {"4294967296", "4294967296 is not a speed, such as 38400"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_serial_settings(c.text);
    EXPECT_EQ(parsed ? proto::serial_settings_text(*parsed) : parsed.error().text(), c.settings) << c.text;
  }
}

TEST(DeviceTexts, FoundPortsAndWhereProgramsFindTheDevice) {
  // The vendor number 0x403 is shown padded to four hexadecimal digits, as 0403.
  proto::SerialPortEntry usb{"/dev/ttyUSB0", proto::serial_port_kind::Usb{0x403, 0x6001, "A1", "FTDI", std::nullopt}};
  EXPECT_EQ(describe_serial_port(usb), "/dev/ttyUSB0  USB 0403:6001 FTDI");
  EXPECT_EQ(describe_serial_port({"/dev/ttyS0", proto::serial_port_kind::Pci{}}), "/dev/ttyS0  built in");
  EXPECT_EQ(describe_serial_port({"/dev/rfcomm0", proto::serial_port_kind::Unknown{}}), "/dev/rfcomm0");

  const std::filesystem::path home = "/home/ann";
  // A refusal, another kind of local end and a terminal without a link all come back as "none".
  auto link_of = [&](std::string_view where, std::string_view port, std::optional<std::filesystem::path> h) {
    auto end = device_local_end(DeviceWay::pseudo_terminal, where, port, h);
    const auto* pty = end ? std::get_if<mesh::session::local_end::PseudoTerminal>(&*end) : nullptr;
    return pty && pty->link ? pty->link->string() : std::string("none");
  };
  // An empty field gives a link in the home folder, named after the last part of the port's path
  // without its punctuation: tty.usbserial-1410 becomes quorvel-ttyusbserial1410.
  EXPECT_EQ(link_of("", "/dev/tty.usbserial-1410", home), "/home/ann/quorvel-ttyusbserial1410");
  // The blanks around the typed path are dropped and "~" becomes the home folder.
  EXPECT_EQ(link_of(" ~/scanner ", "/dev/ttyUSB0", home), "/home/ann/scanner");
  EXPECT_EQ(link_of("/tmp/obd", "/dev/ttyUSB0", home), "/tmp/obd");
  // The default link needs a home folder; without one there is no link.
  EXPECT_EQ(link_of("", "/dev/ttyUSB0", std::nullopt), "none");

  auto listener = device_local_end(DeviceWay::address, "", "/dev/ttyUSB0", home);
  ASSERT_TRUE(listener.has_value());
  // An empty address means port 35000 on the loopback address, which other computers cannot reach.
  EXPECT_EQ(std::get<mesh::session::local_end::Listener>(*listener).address.text(), "127.0.0.1:35000");
  auto named = device_local_end(DeviceWay::address, "localhost:35000", "/dev/ttyUSB0", home);
  // A host name is refused even when it is localhost; the address has to be numeric.
  EXPECT_EQ(named ? "taken" : named.error().text(), "localhost:35000 is not an address such as 127.0.0.1:35000");
  auto com = device_local_end(DeviceWay::com_pair, " ", "/dev/ttyUSB0", home);
  // A field of blanks counts as empty, and unlike the other two ways a COM port has no default.
  EXPECT_EQ(com ? "taken" : com.error().text(), "Enter the COM port that Quorvel opens");
}

using quorvel::testing::read_from;

std::vector<std::string> offering(const std::string& port) { return {"--serial-port", port}; }

TEST(DevicesPage, APortOfAMachineIsFoundAttachedAtItsSettingsAndCarriesBytesBothWays) {
  // The app comes first because the world runs on its runtime; destruction goes the other way
  // round, so the runtime outlives the world.
  TestApp t;
  quorvel::testing::World world(t.runtime.io().get_executor());
  quorvel::testing::PtyPort port;
  // Runs a task on the app's runtime and waits for its result, so the set-up steps happen strictly
  // one after another.
  const auto block = [&](auto task) { return t.runtime.block_on(std::move(task)); };
  block(world.ready());
  auto nas = block(world.join_machine("nas"));
  // Devices of the network may use the serial devices of nas.
  {
    // The lock on the store lasts to the end of this block, so it is released before the machine
    // is served.
    auto locked = world.server().lock_store();
    auto added = store::store_add_rule(locked, world.network,
                                       proto::RuleSpec{proto::selector::Any{}, proto::selector::Device{"nas"},
                                                       proto::Permissions{proto::Permissions::device}});
    ASSERT_TRUE(added.has_value()) << added.error().display();
  }
  auto machine = block(daemon::testing::serve_machine(world, std::move(nas), {}, offering(port.name)));
  // The machine has to be online before the app joins and looks for it.
  ASSERT_TRUE(block(daemon::testing::until_online(world, machine))) << machine.err();

  t.app->state.events.push_back(app_event::JoinWithTicket{
      mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Client, proto::Role::Member))});
  const auto nas_id = crypto::format_endpoint_id(machine.id());
  // Joining takes many frames. Seeing the name alone is not enough: the page can use the machine
  // once the rule added above shows up as its device permission.
  ASSERT_TRUE(t.frames_until([&] {
    for (const auto& m : t.app->state.machines)
      if (m.name == "nas" && m.access.has(proto::Permissions::device)) return true;
    return false;
  })) << t.app->state.link.state.text;

  // The click is tried again each frame until the label has been drawn and can be hit.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.click_on(*t.app, "Devices"); }));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Find ports"); }));
  // The machine is chosen in its drop-down, which shows it by name.
  EXPECT_FALSE(t.ui.click_on(*t.app, "Find ports")) << "nothing to look at before a machine is chosen";
  // A frame follows each click, since the entries of the opened list can only be clicked once they
  // are drawn.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Choose a machine"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "nas"));
  t.frame();
  EXPECT_EQ(t.app->devices.machine, nas_id);
  EXPECT_TRUE(t.ui.shows("nas"));
  EXPECT_FALSE(t.ui.shows("Choose a machine"));
  // Speed and stop bits differ from the default 9600 8N1, and flow control is on, so the values
  // read from the port further down cannot match by chance.
  t.app->devices.settings = "250000 8N2 rtscts";
  t.app->devices.where = (t.dir / "scanner").string();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Find ports"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows(port.name); })) << machine.err();
  {
    // The port's row sits in a frame 16 points in from the form's edge and
    // 12 down, and the result 8 points under the "Where" field.
    const DrawnItem *label = nullptr, *where = nullptr, *row = nullptr;
    for (const auto& item : drawn_items()) {
      if (item.label == "Where") label = &item;
      if (item.label == "A link, such as ~/scanner (optional)") where = &item;
      if (item.label == port.name) row = &item;
    }
    ASSERT_TRUE(label && where && row);
    EXPECT_FLOAT_EQ(row->min.x - label->min.x, 16.f);
    // Only a lower bound, 8 + 12 = 20 points, whereas the indent above is checked exactly.
    EXPECT_GE(row->min.y - where->max.y, 8.f + 12.f);
  }
  ASSERT_TRUE(t.ui.click_on(*t.app, "Attach"));
  // The entry exists as soon as the button is clicked, before the session is open; the checks
  // below read element 0 and need it to be there.
  ASSERT_EQ(t.app->devices.attached.size(), 1u);
  ASSERT_TRUE(t.frames_until([&] {
    return t.app->devices.attached[0].relay.state().get().phase == mesh::session::SerialRelayStatus::Phase::open;
  })) << t.app->devices.attached[0].relay.state().get().end_reason << machine.err();
  EXPECT_TRUE(t.ui.shows(port.name + " of nas \u00B7 250000 8N2 rtscts"));

  // The machine's port runs at the settings typed here.
  const int probe = ::open(port.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // Settings belong to the terminal and not to one descriptor, so a second opening of the port
  // reads what the serving program has set.
  auto on_machine = mesh::session::read_serial_settings(probe);
  ::close(probe);
  ASSERT_TRUE(on_machine.has_value());
  EXPECT_EQ(on_machine->baud, 250000u);
  EXPECT_EQ(on_machine->stop_bits, 2);
  EXPECT_EQ(on_machine->flow, proto::FlowControl::Hardware);

  // A program here opens the link; what it writes comes out of the
  // machine's port, and back.
  const auto link = t.dir / "scanner";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  const int local = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(local, 0);
  // Without raw mode the terminal would echo what arrives, turn "\r" into "\n" and hold input back
  // until a line ends, and the bytes would not match.
  ASSERT_TRUE(mesh::session::make_raw(local).has_value());
  ASSERT_EQ(::write(local, "atz\r", 4), 4);
  // The master side stands where the wires of a real device would be: it receives what the machine
  // writes to its port.
  EXPECT_EQ(read_from(port.master, 4), "atz\r");
  ASSERT_EQ(::write(port.master, "ELM327\r", 7), 7);
  EXPECT_EQ(read_from(local, 7), "ELM327\r");
  ::close(local);

  // Detaching ends the session on the machine and takes the link away.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Detach"));
  EXPECT_TRUE(t.app->devices.attached.empty());
  EXPECT_FALSE(std::filesystem::exists(link));
  // Counted from the machine's side: 4 bytes received are "atz\r" and 7 sent are "ELM327\r". The
  // record appears some time after the click, so frames are run until it is there.
  EXPECT_TRUE(t.frames_until([&] { return machine.has_record("DeviceClose", "\"received\":4,\"sent\":7"); }))
      << machine.err();

  // The machine stops before the world whose server it is connected to.
  EXPECT_EQ(block(machine.stop()), 0);
  block(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
