/*
 * Moves a USB device from its ordinary driver to usbip-host and back by writing to sysfs files.
 * share_usb_device checks the device and the driver, creates the guard that undoes the move,
 * rebinds the device and hands the kernel one end of a loopback TCP connection. The other end goes
 * to the caller together with the guard. The order of the writes matters in both directions,
 * because the driver's match table decides whether it may claim the device.
 */
#include "daemon/usb/usb_takeover.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/text.hpp"
#include "daemon/usb/usb_shared.hpp"

namespace quorvel::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view driver_name = "usbip-host";

fs::path driver_dir(const fs::path& root) { return root / "bus/usb/drivers" / driver_name; }
fs::path device_dir(const fs::path& root, const std::string& busid) { return root / "bus/usb/devices" / busid; }

std::string read_trimmed(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return std::string(trim(text.str()));
}

// The name of the driver the device is bound to; empty when it has none.
std::optional<std::string> bound_driver(const fs::path& device) {
  std::error_code ec;
  // The link's last component is the driver's name: a target ending in "drivers/usbhid" gives
  // "usbhid". A link that can't be read counts as no driver.
  const auto target = fs::read_symlink(device / "driver", ec);
  if (ec) return std::nullopt;
  return target.filename().string();
}

void modprobe_usbip_host() { (void)run_command_unchecked(Command{"modprobe", {"usbip-host"}}); }

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

Result<void> write_attribute(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto failed = [&] {
    return Error::from_errno(errno, fmt::format("writing {} to {}", text, path.string()));
  };
  if (fd < 0) return fail(failed());
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      auto error = failed();
      ::close(fd);
      return fail(std::move(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(failed());
  return {};
}

UsbGiveBack::~UsbGiveBack() {
  // The match entry goes before the device is probed again, otherwise usbip-host could claim it
  // once more. Results are ignored, so one refused write, such as an unbind of a device that was
  // never bound, does not keep the later steps from running.
  const auto driver = driver_dir(sys_root_);
  (void)write_attribute(driver / "unbind", busid_);
  (void)write_attribute(driver / "match_busid", "del " + busid_);
  std::error_code ec;
  if (fs::exists(driver / "rebind", ec)) {
    (void)write_attribute(driver / "rebind", busid_);
  } else {
    (void)write_attribute(sys_root_ / "bus/usb/drivers_probe", busid_);
  }
}

Result<std::pair<int, int>> loopback_socket_pair() {
  // One thread can play both sides: once the listener has a backlog, the kernel completes the
  // connect before accept is called. The port is left at 0 so that the kernel picks a free one,
  // and getsockname reads it back into the address that the connector uses.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(Error::from_errno(errno));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int connector = -1;
  const auto failed = [&] {
    auto error = Error::from_errno(errno);
    ::close(listener);
    if (connector >= 0) ::close(connector);
    return error;
  };
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return fail(failed());
  connector = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connector < 0 || ::connect(connector, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return fail(failed());
  sockaddr_in mine{};
  len = sizeof mine;
  if (::getsockname(connector, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return fail(failed());
  // Only the connector's own connection: any other that raced in is closed.
  int accepted = -1;
  for (;;) {
    sockaddr_in from{};
    len = sizeof from;
    accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR) continue;
      return fail(failed());
    }
    // If the connector's own port is 40512, a connection from 40513 is closed and the loop waits
    // for the next.
    if (from.sin_port == mine.sin_port && from.sin_addr.s_addr == mine.sin_addr.s_addr) break;
    ::close(accepted);
  }
  const int one = 1;
  (void)::setsockopt(connector, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::close(listener);
  return std::make_pair(connector, accepted);
}

Result<TakenDevice> share_usb_device(const fs::path& sys_root, const std::string& busid) {
  const auto device = device_dir(sys_root, busid);
  // The bus ID's form is checked before the path made from it is looked at, so a text with slashes
  // is refused without touching the file system.
  if (!is_bus_id(busid) || !is_dir(device)) return fail("no USB device " + busid);
  const auto driver = driver_dir(sys_root);
  // Only the real sysfs can gain the driver by loading a module; with another root the directory
  // must already be there.
  if (!is_dir(driver) && sys_root == "/sys") modprobe_usbip_host();
  if (!is_dir(driver)) return fail("the kernel module usbip-host is missing (on Ubuntu it is in linux-modules-extra)");

  // From here on a failure gives the device back as the guard goes.
  auto give_back = std::make_unique<UsbGiveBack>(sys_root, busid);
  const auto bound = bound_driver(device);
  if (bound && *bound != driver_name) {
    if (auto unbound = write_attribute(device / "driver" / "unbind", busid); !unbound)
      return fail(std::move(unbound).error());
  }
  // usbip-host accepts only devices listed in its match table, so this write has to come before
  // the bind.
  if (auto matched = write_attribute(driver / "match_busid", "add " + busid); !matched)
    return fail(std::move(matched).error());
  // A device already on usbip-host skips both the unbind and the bind, but still has its status
  // checked below.
  if (!bound || *bound != driver_name) {
    if (auto added = write_attribute(driver / "bind", busid); !added) return fail(std::move(added).error());
  }
  // A status file that can't be read gives an empty text, which is refused like any other status
  // than 1.
  const auto status = read_trimmed(device / "usbip_status");
  if (status != "1") return fail(fmt::format("{} is not free for USB/IP (status {})", busid, status));
  auto pair = loopback_socket_pair();
  if (!pair) return fail(std::move(pair).error());
  const auto [connector, accepted] = *pair;
  // The kernel looks the number up in the descriptor table of the writing process, so this process
  // must do the write while the accepted end is still open.
  if (auto handed = write_attribute(device / "usbip_sockfd", std::to_string(accepted)); !handed) {
    ::close(connector);
    ::close(accepted);
    return fail(std::move(handed).error());
  }
  // The kernel holds its own reference to the accepted end.
  ::close(accepted);
  return TakenDevice{connector, std::move(give_back)};
}

}  // namespace quorvel::daemon
