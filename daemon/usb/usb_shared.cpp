/*
 * Converts between the lines of the share list and typed entries. A colon decides how a line is
 * parsed: with one it must be a full ID pair, without one it must be a bus ID. Reading keeps the
 * entries that parse and skips the rest, so a list that is read and then written back loses its
 * skipped lines.
 */
#include "daemon/usb/usb_shared.hpp"

#include <fmt/format.h>

#include "base/hex_digit.hpp"
#include "base/list_file.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "daemon/state_files.hpp"

namespace quorvel::daemon {

namespace {

bool digits_of(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool hex_number(std::string_view text, std::uint16_t& out) {
  if (text.size() != 4) return false;
  out = 0;
  for (char c : text) {
    const int d = hex_value(c);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up by four bits: "0403" goes 0, 4, 0x40, 0x403. Four
    // digits fill 16 bits exactly, so nothing overflows.
    out = static_cast<std::uint16_t>(out << 4 | d);
  }
  return true;
}

}  // namespace

// For "1-1.2" the bus is "1" and the loop checks port "1", then "2". An empty part, as in
// "1-1..2", fails the one-digit minimum, and no slash can pass, so an accepted text is a single
// path component.
bool is_bus_id(std::string_view text) {
  if (text.size() > 31) return false;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || !digits_of(text.substr(0, dash), 1, 3)) return false;
  std::string_view ports = text.substr(dash + 1);
  for (;;) {
    const auto dot = ports.find('.');
    // Without a further dot, substr takes the whole rest, so the last port gets the same check.
    if (!digits_of(ports.substr(0, dot), 1, 3)) return false;
    if (dot == std::string_view::npos) return true;
    ports.remove_prefix(dot + 1);
  }
}

std::string usb_entry_text(const SharedUsbEntry& entry) {
  if (const auto* ids = std::get_if<UsbIds>(&entry)) return fmt::format("{:04x}:{:04x}", ids->vendor, ids->product);
  return std::get<UsbBusId>(entry).busid;
}

Result<SharedUsbEntry> parse_shared_entry(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.find(':') != std::string_view::npos) {
    UsbIds ids;
    if (t.size() == 9 && t[4] == ':' && hex_number(t.substr(0, 4), ids.vendor) && hex_number(t.substr(5), ids.product))
      return SharedUsbEntry(ids);
    return fail(fmt::format("{} is not an ID such as 0403:6001", t), ErrorKind::invalid_input);
  }
  if (is_bus_id(t)) return SharedUsbEntry(UsbBusId{std::string(t)});
  return fail(fmt::format("{} is neither an ID such as 0403:6001 nor a bus ID such as 1-1.2", t),
              ErrorKind::invalid_input);
}

std::vector<SharedUsbEntry> read_usb_shared(const std::filesystem::path& path) {
  std::vector<SharedUsbEntry> out;
  auto text = read_state_text(path);
  // Text that is not valid UTF-8 discards the whole list, not just the damaged line.
  if (!text || utf8_lossy(*text) != *text) return out;
  for (const auto& line : parse_list(*text))
    if (auto entry = parse_shared_entry(line)) out.push_back(std::move(*entry));
  return out;
}

Result<void> write_usb_shared(const std::filesystem::path& path, const std::vector<SharedUsbEntry>& entries) {
  std::string text(usb_shared_header);
  for (const auto& entry : entries) text += usb_entry_text(entry) + "\n";
  return write_state_file(path, text);
}

}  // namespace quorvel::daemon
