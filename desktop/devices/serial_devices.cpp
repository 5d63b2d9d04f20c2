/*
 * Turns what a user types about serial devices into settings and local ends, and serial ports into
 * lines of text to show. parse_serial_settings splits the text into pieces, reads each by its form
 * and position, and leaves the final judgement of the values to check_serial_settings.
 * device_local_end chooses between a listening address, a COM port and a pseudo-terminal, filling
 * in a default where the text may be left empty. Bad input comes back as a failure whose message
 * is worded for the user.
 */
#include "desktop/devices/serial_devices.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "desktop/ui/texts.hpp"
#include "base/text.hpp"
#include "mesh/session/serial_line.hpp"

namespace quorvel::desktop {

namespace {

// The plus sign is taken off by hand because from_chars does not accept one. A number too large
// for 32 bits, such as 4294967296, sets the error and gives no speed.
std::optional<std::uint32_t> speed_of(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<proto::SerialSettings> parse_serial_settings(std::string_view text) {
  proto::SerialSettings settings;
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    // A comma followed by a space makes an empty piece, which is skipped: "9600, 8N1" gives "9600"
    // and "8N1".
    const auto end = text.find_first_of(", ", at);
    const auto piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Compared in lower case, so "8N1" and "8n1" read alike; the messages quote the piece as it
    // was typed.
    const std::string piece = lower(pieces[i]);
    // Flow words are tested before the position, so they may stand anywhere. A speed is looked for
    // only in the first piece, and any other later piece must be a frame.
    if (piece == "rtscts" || piece == "hardware") {
      settings.flow = proto::FlowControl::Hardware;
    } else if (piece == "xonxoff" || piece == "software") {
      settings.flow = proto::FlowControl::Software;
    } else if (i == 0) {
      auto speed = speed_of(piece);
      if (!speed) return fail(fmt::format("{} is not a speed, such as 38400", pieces[i]));
      settings.baud = *speed;
    } else {
      // Checks the form only: "8N1" becomes 8 data bits, no parity and 1 stop bit, but "0N9"
      // passes here too and is left to check_serial_settings.
      const bool frame = piece.size() == 3 && std::isdigit(static_cast<unsigned char>(piece[0])) &&
                         (piece[1] == 'n' || piece[1] == 'o' || piece[1] == 'e') &&
                         std::isdigit(static_cast<unsigned char>(piece[2]));
      if (!frame) return fail(fmt::format("{} is not a frame such as 8N1", pieces[i]));
      settings.data_bits = static_cast<std::uint8_t>(piece[0] - '0');
      settings.parity = piece[1] == 'o'   ? proto::Parity::Odd
                        : piece[1] == 'e' ? proto::Parity::Even
                                          : proto::Parity::None;
      settings.stop_bits = static_cast<std::uint8_t>(piece[2] - '0');
    }
  }
  if (auto checked = mesh::session::check_serial_settings(settings); !checked) return fail(std::move(checked).error());
  return settings;
}

std::string describe_serial_port(const proto::SerialPortEntry& port) {
  std::string out = port.name;
  if (const auto* usb = std::get_if<proto::serial_port_kind::Usb>(&port.kind)) {
    out += fmt::format("  USB {:04x}:{:04x}", usb->vendor_id, usb->product_id);
    std::string names;
    // Either name may be absent; the space goes in only between two that are present.
    for (const auto& text : {usb->manufacturer, usb->product}) {
      if (!text) continue;
      if (!names.empty()) names += ' ';
      names += *text;
    }
    if (!names.empty()) out += " " + names;
  } else if (std::holds_alternative<proto::serial_port_kind::Pci>(port.kind)) {
    out += "  built in";
  } else if (std::holds_alternative<proto::serial_port_kind::Bluetooth>(port.kind)) {
    out += "  Bluetooth";
  }
  return out;
}

Result<mesh::session::LocalEnd> device_local_end(DeviceWay way, std::string_view where, std::string_view port,
                                                 const std::optional<std::filesystem::path>& home) {
  const std::string text(trim(where));
  switch (way) {
    case DeviceWay::address: {
      const std::string address = text.empty() ? "127.0.0.1:35000" : text;
      auto parsed = p2p::SocketAddr::parse(address);
      if (!parsed) return fail(fmt::format("{} is not an address such as 127.0.0.1:35000", address));
      return mesh::session::LocalEnd{mesh::session::local_end::Listener{*parsed}};
    }
    case DeviceWay::com_pair:
      if (text.empty()) return fail("Enter the COM port that Quorvel opens");
      return mesh::session::LocalEnd{mesh::session::local_end::SerialPort{text}};
    case DeviceWay::pseudo_terminal:
      break;
  }
  // For a pseudo-terminal the text is the path of a link. Left empty, it becomes a name in the
  // home directory made from the port's: /dev/ttyUSB0 gives quorvel-ttyUSB0.
  mesh::session::local_end::PseudoTerminal pty;
  if (text.empty()) {
    if (home) {
      const auto slash = port.rfind('/');
      std::string name;
      // Without a slash the whole port name is used. Only ASCII letters and digits are kept, so
      // "cu.usb-1" becomes "cuusb1".
      for (char c : port.substr(slash == std::string_view::npos ? 0 : slash + 1))
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) name += c;
      pty.link = *home / ("quorvel-" + name);
    }
  } else if (text.starts_with("~/")) {
    // The program expands "~/" itself, since that is a shell's shorthand and std::filesystem would
    // take it as a directory named "~".
    if (home) pty.link = *home / text.substr(2);
  } else {
    pty.link = std::filesystem::path(text);
  }
  return mesh::session::LocalEnd{pty};
}

}  // namespace quorvel::desktop
