/*
 * Checks how the local end is made, refused and removed, without any machine taking part.
 * with_endpoint supplies an endpoint, and the tests name that endpoint itself as the machine,
 * since serve_serial_pty returns as soon as the local end exists. What counts is therefore its
 * direct result: the label, the link on disk or the error text. Temporary directories and
 * pseudo-terminals made by the tests take the place of real paths and ports.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mesh/session/serial_line.hpp"
#include "mesh/session/serial_relay.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh::session {
namespace {

namespace fs = std::filesystem;
using p2p::testing::loopback_options;
using p2p::testing::must;
using p2p::testing::run;
using proto::SerialSettings;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "serial-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a link left in the
  // directory never leads the clean-up elsewhere.
  ~TempDir() { fs::remove_all(path); }
};

// A pseudo-terminal pair made by the test, to stand in for a serial port.
struct PtyPair {
  int controlling = -1;
  std::string name;
  PtyPair() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    controlling = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(controlling);
    ::unlockpt(controlling);
    name = ::ptsname(controlling);
  }
  ~PtyPair() { ::close(controlling); }
};

// A file that cannot be opened reads as empty, so a comparison with its expected text also fails
// when the file is gone.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// serve_serial_pty against a machine that is never reached: the local end
// is made (or refused) all the same.
template <class F>
void with_endpoint(F body) {
  run([&](boost::asio::any_io_executor ex) -> Task<void> {
    auto endpoint = must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, loopback_options()));
    // The body is an ordinary call and not a coroutine, so ASSERT macros work inside it, though
    // they leave only the body. Relays it makes are dropped when it returns, before the endpoint
    // closes.
    body(ex, endpoint);
    co_await endpoint->close();
  });
}

TEST(SerialSettings, RefusedBeforeAnythingIsMade) {
  struct Case {
    SerialSettings settings;
    const char* error;  // nullptr: accepted
  };
  // The limits are tried from both sides: speeds 49 and 12000001 are refused while 50 and 12000000
  // pass, and likewise 4 and 9 data bits against 5 and 8.
  const Case cases[] = {
      {{49, 8, proto::Parity::None, 1, proto::FlowControl::None}, "speed 49 is not between 50 and 12000000"},
      {{12'000'001, 8, proto::Parity::None, 1, proto::FlowControl::None},
       "speed 12000001 is not between 50 and 12000000"},
      {{9600, 4, proto::Parity::None, 1, proto::FlowControl::None}, "4 data bits: use 5 to 8"},
      {{9600, 9, proto::Parity::None, 1, proto::FlowControl::None}, "9 data bits: use 5 to 8"},
      {{9600, 8, proto::Parity::None, 0, proto::FlowControl::None}, "0 stop bits: use 1 or 2"},
      {{9600, 8, proto::Parity::None, 3, proto::FlowControl::None}, "3 stop bits: use 1 or 2"},
      // The speed is checked first.
      {{10, 4, proto::Parity::None, 0, proto::FlowControl::None}, "speed 10 is not between 50 and 12000000"},
      {{50, 5, proto::Parity::None, 1, proto::FlowControl::None}, nullptr},
      {{12'000'000, 8, proto::Parity::None, 2, proto::FlowControl::None}, nullptr},
  };
  TempDir dir;
  with_endpoint([&](auto ex, auto endpoint) {
    for (const auto& c : cases) {
      auto checked = check_serial_settings(c.settings);
      // Both outcomes become text, so a wrong refusal prints its message and a wrong acceptance
      // prints "accepted".
      EXPECT_EQ(checked ? "accepted" : checked.error().text(), c.error ? c.error : "accepted");
      // Accepted settings stop here, because serving them would really make the local ends.
      if (!c.error) continue;
      for (LocalEnd local : {LocalEnd{local_end::PseudoTerminal{dir.path / "link"}},
                             LocalEnd{local_end::Listener{p2p::SocketAddr::loopback_v4(0)}},
                             LocalEnd{local_end::SerialPort{dir.path / "port"}}}) {
        // No file "port" exists in the directory. Opening it first would give an error about the
        // missing file, so getting the settings error shows that the check comes before the
        // opening.
        auto relay = serve_serial_pty(ex, endpoint, endpoint->id(), "ttyS0", c.settings, local);
        ASSERT_FALSE(relay) << c.error;
        EXPECT_EQ(relay.error().text(), c.error);
      }
      // No link was left behind by the refused pseudo-terminal.
      EXPECT_TRUE(fs::is_empty(dir.path)) << c.error;
    }
  });
}

TEST(LocalEnd, LabelsSayWhereToConnect) {
  TempDir dir;
  // The target does not exist, so this is a dangling link; the relay is expected to replace it
  // with its own.
  fs::create_symlink("/elsewhere", dir.path / "old-link");
  PtyPair port;
  with_endpoint([&](auto ex, auto endpoint) {
    SerialSettings settings;
    auto listening = must(serve_serial_pty(ex, endpoint, endpoint->id(), "ttyS0", settings,
                                           local_end::Listener{p2p::SocketAddr::loopback_v4(0)}));
    auto bound = must(p2p::SocketAddr::parse(listening.label()));
    // Port 0 was asked for, and the label must show the port that was really given.
    EXPECT_NE(bound.port(), 0);
    EXPECT_EQ(bound.text().rfind("127.0.0.1:", 0), 0u);

    auto linked = must(serve_serial_pty(ex, endpoint, endpoint->id(), "ttyS0", settings,
                                        local_end::PseudoTerminal{dir.path / "old-link"}));
    EXPECT_EQ(linked.label(), (dir.path / "old-link").string());
    auto target = fs::read_symlink(dir.path / "old-link");
    EXPECT_EQ(target.string().rfind("/dev/pts/", 0), 0u) << target;

    auto unlinked =
        must(serve_serial_pty(ex, endpoint, endpoint->id(), "ttyS0", settings, local_end::PseudoTerminal{}));
    EXPECT_EQ(unlinked.label().rfind("/dev/pts/", 0), 0u) << unlinked.label();
    // The first pseudo-terminal is still held by its relay, so the second one must have another
    // name.
    EXPECT_NE(unlinked.label(), target.string());

    auto serial =
        must(serve_serial_pty(ex, endpoint, endpoint->id(), "ttyS0", settings, local_end::SerialPort{port.name}));
    EXPECT_EQ(serial.label(), port.name);

    // Dropping the handle removes the link it made.
    { auto gone = std::move(linked); }
    // The handle was moved into a variable that ended with its block, while the moved-from one
    // still exists. Removing the link is thus the duty of whichever handle owns it now, and the
    // old link to /elsewhere does not come back.
    EXPECT_FALSE(fs::is_symlink(dir.path / "old-link"));
  });
}

TEST(LocalEnd, FailuresNameWhatCouldNotBeMade) {
  TempDir dir;
  { std::ofstream(dir.path / "in-the-way") << "keep me"; }
  // A port taken by a listener of the test.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  auto any = p2p::SocketAddr::loopback_v4(0);
  ASSERT_EQ(::bind(taken, any.sa(), any.len()), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&ss), &len);
  // The system picked the port at bind, so the address is read back from the socket to learn which
  // one is in use.
  auto taken_addr = p2p::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);

  struct Case {
    LocalEnd local;
    std::string error;
  };
  // Each text names the action and its target first, then the system's own message for the error.
  const Case cases[] = {
      {local_end::PseudoTerminal{dir.path / "in-the-way"},
       "making " + (dir.path / "in-the-way").string() + ": File exists"},
      {local_end::SerialPort{dir.path / "no-such-port"},
       "opening " + (dir.path / "no-such-port").string() + ": No such file or directory"},
      {local_end::Listener{taken_addr}, "listening on " + taken_addr.text() + ": Address already in use"},
  };
  with_endpoint([&](auto ex, auto endpoint) {
    for (const auto& c : cases) {
      auto relay = serve_serial_pty(ex, endpoint, endpoint->id(), "ttyS0", SerialSettings{}, c.local);
      ASSERT_FALSE(relay) << c.error;
      EXPECT_EQ(relay.error().text(), c.error);
    }
  });
  // A regular file at the link's path is refused and keeps its content, unlike the old symbolic
  // link in the test above, which was replaced.
  EXPECT_EQ(read_file(dir.path / "in-the-way"), "keep me");
  ::close(taken);
}

TEST(LocalSerialPort, OpensWithTheLineSettings) {
  struct Case {
    SerialSettings settings;
  };
  // A pseudo-terminal keeps every setting but the character size and parity,
  // which it holds at 8 and none.
  const Case cases[] = {
      {{9600, 8, proto::Parity::None, 1, proto::FlowControl::None}},
      {{250'000, 8, proto::Parity::None, 2, proto::FlowControl::Hardware}},
      {{12'000'000, 8, proto::Parity::None, 1, proto::FlowControl::Software}},
  };
  PtyPair port;
  for (const auto& c : cases) {
    // The port is opened afresh for each case and closed at the end of the round. The pair's
    // controlling end stays open throughout, so the same name keeps working, and each case must
    // replace the settings left by the one before.
    auto opened = must(open_local_serial_port(port.name, c.settings));
    // The controlling end of a pseudo-terminal reads the settings of its named end.
    EXPECT_EQ(must(read_serial_settings(port.controlling)), c.settings) << c.settings.baud;
    EXPECT_EQ(must(read_serial_settings(opened.fd())), c.settings) << c.settings.baud;
  }
  // Called directly, without serve_serial_pty in front, to show that opening a port checks the
  // settings by itself.
  auto refused = open_local_serial_port(port.name, {49, 8, proto::Parity::None, 1, proto::FlowControl::None});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "speed 49 is not between 50 and 12000000");
}

}  // namespace
}  // namespace quorvel::mesh::session
