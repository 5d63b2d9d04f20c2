// USB sharing through `quorveld run` as a process, on a copy of the sysfs
// tree whose usbip-host driver files are plain files: the owner shares a
// device with `quorveld usb share`, a peer of the test world with the usb
// permission lists the devices and takes the shared one over on
// quorvel/usb/1, and the device goes back to its driver when the peer lets
// go. (The kernel's side of USB/IP, the socket that usbip_sockfd hands it,
// needs the real usbip-host module.)
#include <gtest/gtest.h>

#include <fstream>

#include "base/list_file.hpp"
#include "base/tests/program.hpp"
#include "control/store/rules.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/usb/usb_service.hpp"

namespace quorvel::daemon::testing {
namespace {

namespace fs = std::filesystem;
using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;

// A machine's USB tree: a serial adapter on 1-1.2 bound to usbserial_generic, another
// one on 1-1.3, and the usbip-host driver's folder.
struct FakeSysfs {
  quorvel::testing::TempDir root;
  fs::path drivers = root.path() / "bus/usb/drivers";
  fs::path host = drivers / "usbip-host";
  FakeSysfs() {
    fs::create_directories(host);
    fs::create_directories(drivers / "usbserial_generic");
    std::ofstream(host / "rebind") << "";
    device("1-1.2", "6001");
    device("1-1.3", "6015");
  }
  void device(const std::string& busid, const std::string& product) {
    const fs::path dir = root.path() / "bus/usb/devices" / busid;
    fs::create_directories(dir);
    const std::map<std::string, std::string> attributes{
        {"busnum", "1"}, {"devnum", "7"},   {"idVendor", "0403"}, {"idProduct", product},
        {"speed", "12"}, {"product", "FT232R USB UART"}, {"usbip_status", "1\n"}};
    for (const auto& [name, value] : attributes) std::ofstream(dir / name) << value;
    fs::create_directory_symlink(drivers / "usbserial_generic", dir / "driver");
  }
  std::string text(const fs::path& file) const { return quorvel::testing::file_text(file); }
};

struct UsbStream {
  std::shared_ptr<p2p::Connection> conn;
  p2p::QuicBiStream stream;
  UsbAnswer answer;
};

Task<UsbStream> ask_usb(p2p::Endpoint& peer, const proto::EndpointId& machine, UsbRequest request) {
  auto conn = co_await peer.connect(machine, "quorvel/usb/1");
  if (!conn) throw std::runtime_error(conn.error().text());
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) throw std::runtime_error(stream.error().text());
  auto sent = co_await proto::send_frame(*stream->send, request);
  if (!sent) throw std::runtime_error(sent.error().text());
  auto answer = co_await proto::recv_frame<UsbAnswer>(*stream->recv);
  if (!answer) throw std::runtime_error(answer.error().text());
  co_return UsbStream{*conn, std::move(*stream), std::move(*answer)};
}

// Made outside a coroutine: g++ 12 destroys a braced temporary that spans
// a co_await twice.
UsbRequest list_request() { return usb_request::ListDevices{}; }
UsbRequest take_request(const std::string& busid) { return usb_request::TakeDevice{busid}; }

std::string declined(const UsbAnswer& answer) {
  const auto* no = std::get_if<usb_answer::Declined>(&answer);
  return no ? no->reason : "not declined";
}

// The one rule of the network: carol may do `bits` on nas.
void only_rule(World& world, const Office& o, std::uint8_t bits) {
  auto locked = world.server().lock_store();
  const auto rules = store::store_rules(locked, world.network);
  if (!rules) throw std::runtime_error("no rules");
  for (const auto& r : *rules) (void)store::store_remove_rule(locked, world.network, r.id);
  (void)store::store_add_rule(locked, world.network,
                              proto::RuleSpec{proto::selector::Device{o.carol.name}, proto::selector::Device{"nas"},
                                              proto::Permissions{bits}});
}

std::vector<std::string> share_args(const fs::path& state) {
  return {"--state-dir", state.string(), "usb", "share", "0403:6001"};
}

std::vector<std::string> running_on(const fs::path& sysfs) { return {"--sysfs", sysfs.string()}; }

// nas served on the fake tree, with `prepare` run in its state folder first,
// once carol, who may do `bits` there, is let in.
Task<ServedMachine> serve_usb(World& world, Office& o, const FakeSysfs& sys, std::uint8_t bits,
                              const std::function<void(const fs::path&)>& prepare) {
  only_rule(world, o, bits);
  auto machine = co_await serve_machine(world, std::move(o.nas), prepare, running_on(sys.root.path()));
  if (auto online = co_await until_online(world, machine); !online)
    throw std::runtime_error("not online: " + machine.err());
  auto admitted = co_await admitted_connection(*o.carol.endpoint, machine.id());
  if (!admitted) throw std::runtime_error("carol never admitted: " + machine.err());
  admitted->close(0, "done");
  co_return machine;
}

TEST(UsbSharing, ASharedDeviceIsTakenOverThroughUsbipHostAndGivenBackWhenThePeerLetsGo) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    FakeSysfs sys;
    // The owner shares the adapter before the agent starts. (Named outside
    // the co_await: g++ 12 mishandles temporaries that span one.)
    std::string shared_out;
    const std::function<void(const fs::path&)> share = [&shared_out](const fs::path& state) {
      shared_out = quorvel::testing::run(state, share_args(state), {}, "quorveld").out;
    };
    auto machine = co_await serve_usb(world, o, sys, proto::Permissions::usb, share);
    EXPECT_EQ(shared_out,
              "this machine shares 0403:6001; a running agent notices by itself\n"
              "only devices that an admin gives the usb permission can take it over\n");

    // The list shows what the owner shares.
    auto listing = co_await ask_usb(*o.carol.endpoint, machine.id(), list_request());
    const auto* devices = std::get_if<usb_answer::Devices>(&listing.answer);
    if (!devices) ADD_FAILURE() << declined(listing.answer);
    CO_ASSERT_TRUE(devices != nullptr);
    std::vector<std::string> lines;
    for (const auto& d : devices->devices) lines.push_back(usb_device_line(d));
    EXPECT_EQ(lines, (std::vector<std::string>{"1-1.2  0403:6001 FT232R USB UART  (shared)",
                                               "1-1.3  0403:6015 FT232R USB UART  (not shared)"}));

    auto other = co_await ask_usb(*o.carol.endpoint, machine.id(), take_request("1-1.3"));
    EXPECT_EQ(declined(other.answer),
              "1-1.3 (0403:6015 FT232R USB UART) is not shared; the machine's owner can share it with: quorveld usb "
              "share 0403:6015");

    // Taken over: unbound from its driver, bound to usbip-host, the socket handed over.
    auto taking = co_await ask_usb(*o.carol.endpoint, machine.id(), take_request("1-1.2"));
    const auto* taken = std::get_if<usb_answer::Taken>(&taking.answer);
    if (!taken) ADD_FAILURE() << declined(taking.answer) << machine.err();
    CO_ASSERT_TRUE(taken != nullptr);
    EXPECT_EQ(taken->device.busid, "1-1.2");
    EXPECT_EQ(sys.text(sys.drivers / "usbserial_generic" / "unbind"), "1-1.2");
    EXPECT_EQ(sys.text(sys.host / "bind"), "1-1.2");
    EXPECT_EQ(sys.text(sys.host / "match_busid"), "add 1-1.2");
    const auto sockfd = sys.text(sys.root.path() / "bus/usb/devices/1-1.2/usbip_sockfd");
    EXPECT_FALSE(sockfd.empty());
    EXPECT_EQ(sockfd.find_first_not_of("0123456789"), std::string::npos) << sockfd;

    // While it is held, nobody else gets it.
    auto second = co_await ask_usb(*o.carol.endpoint, machine.id(), take_request("1-1.2"));
    EXPECT_EQ(declined(second.answer), "1-1.2 (0403:6001 FT232R USB UART) is in use by another device");

    // The peer lets go: the device goes back to its driver.
    (void)co_await taking.stream.send->finish();
    auto closed = co_await closed_within(*taking.conn);
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("UsbRelease", "\"reason\":\"closed\""); }))
        << machine.err();
    EXPECT_EQ(sys.text(sys.host / "unbind"), "1-1.2");
    EXPECT_EQ(sys.text(sys.host / "match_busid"), "del 1-1.2");
    EXPECT_EQ(sys.text(sys.host / "rebind"), "1-1.2");
    EXPECT_EQ(read_list_file(machine.device.state / usb_taken_file_name).value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{});
    EXPECT_TRUE(machine.has_record("UsbImport", "Full speed"));
    EXPECT_TRUE(machine.has_record("UsbImport", "in use by another device"));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(UsbSharing, APeerWithoutTheUsbPermissionIsDeclinedAndRecorded) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    FakeSysfs sys;
    const std::function<void(const fs::path&)> nothing;
    auto machine = co_await serve_usb(world, o, sys, proto::Permissions::exec, nothing);
    const std::string refusal =
        "this device may not use the USB devices of this machine; an admin can allow it with the usb permission";
    auto listing = co_await ask_usb(*o.carol.endpoint, machine.id(), list_request());
    EXPECT_EQ(declined(listing.answer), refusal);
    auto taking = co_await ask_usb(*o.carol.endpoint, machine.id(), take_request("1-1.2"));
    EXPECT_EQ(declined(taking.answer), refusal);
    EXPECT_TRUE(machine.has_record("\"Denied\":{\"needed\":\"Usb\",\"request\":\"list USB devices\"}"));
    EXPECT_TRUE(machine.has_record("UsbImport", "no rule allows it"));
    EXPECT_FALSE(fs::exists(sys.host / "bind"));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(UsbSharing, ADeviceLeftBoundByAKilledAgentIsGivenBackWhenItStartsAgain) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    FakeSysfs sys;
    const std::function<void(const fs::path&)> share = [](const fs::path& state) {
      quorvel::testing::run(state, share_args(state), {}, "quorveld");
    };
    auto machine = co_await serve_usb(world, o, sys, proto::Permissions::usb, share);
    auto taking = co_await ask_usb(*o.carol.endpoint, machine.id(), take_request("1-1.2"));
    CO_ASSERT_TRUE(std::holds_alternative<usb_answer::Taken>(taking.answer));
    EXPECT_EQ(sys.text(sys.host / "bind"), "1-1.2");

    // Killed while the device is held: nothing gave it back.
    EXPECT_EQ(co_await machine.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(sys.host / "unbind"));
    std::vector<std::string> again{"--state-dir", machine.device.state.string(), "run"};
    for (const auto& a : running_on(sys.root.path())) again.push_back(a);
    machine.program = std::make_unique<quorvel::testing::Program>(machine.device.state, std::move(again),
                                                                  std::map<std::string, std::string>{}, "quorveld");
    // The daemon unbinds, forgets the bus id and rebinds in that order: wait
    // for the last of the three before reading them.
    const fs::path unbind = sys.host / "unbind", rebind = sys.host / "rebind";
    EXPECT_TRUE(co_await eventually([&] { return fs::exists(rebind) && sys.text(rebind) == "1-1.2"; }))
        << machine.err();
    EXPECT_EQ(sys.text(unbind), "1-1.2");
    EXPECT_EQ(sys.text(sys.host / "match_busid"), "del 1-1.2");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
