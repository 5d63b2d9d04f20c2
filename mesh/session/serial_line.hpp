#pragma once
// Line settings of a local serial port or pseudo-terminal, and the checks that
// every set of settings passes before anything is opened.
//
// Speeds are set as plain numbers (the kernel's termios2 with BOTHER), so that
// rates without a Bxxx constant (250000, 12000000) work wherever the driver
// takes them.

#include <optional>

#include "base/error.hpp"
#include "proto/serial.hpp"

namespace quorvel::mesh::session {

inline constexpr std::uint32_t min_baud = 50;
inline constexpr std::uint32_t max_baud = 12'000'000;

// "speed 49 is not between 50 and 12000000", "4 data bits: use 5 to 8",
// "0 stop bits: use 1 or 2", checked in that order.
Result<void> check_serial_settings(const proto::SerialSettings& settings);

// Raw mode (no echo, no line editing, no translation, 8 bits) on a terminal,
// the other settings left as they are.
Result<void> make_raw(int fd);

// Raw mode with the speed, character size, parity, stop bits and flow control
// of `settings`.
Result<void> apply_serial_settings(int fd, const proto::SerialSettings& settings);

// What the terminal is set to now.
Result<proto::SerialSettings> read_serial_settings(int fd);

// The modem's input lines, for a port that has them (nullopt for a
// pseudo-terminal, which has none).
struct InputLines {
  bool cts = false;
  bool dsr = false;
  bool cd = false;
  bool ri = false;
  bool operator==(const InputLines&) const = default;
};
std::optional<InputLines> read_input_lines(int fd);

// The output lines DTR and RTS, and the break condition (on until it is
// turned off). A port without modem lines refuses both.
Result<void> set_output_lines(int fd, bool dtr, bool rts);
Result<void> set_break(int fd, bool on);

}  // namespace quorvel::mesh::session
