/*
 * Reads and changes the settings, modem lines and break state of a terminal through ioctl calls on
 * a descriptor that stays the caller's. Settings are fetched whole, changed in memory and written
 * back whole, so flags that no step touches keep their values. Range checks come before the first
 * ioctl, so settings that fail them leave the terminal as it was.
 */
#include "mesh/session/serial_line.hpp"

// The kernel's own termios2 (with c_ispeed/c_ospeed): glibc's <termios.h>
// declares a different struct termios, so this file includes neither it nor
// anything that pulls it in.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include <fmt/core.h>

namespace quorvel::mesh::session {

// apply_serial_settings relies on the data bits range to index its table of sizes.
Result<void> check_serial_settings(const proto::SerialSettings& s) {
  if (s.baud < min_baud || s.baud > max_baud) {
    return fail(fmt::format("speed {} is not between {} and {}", s.baud, min_baud, max_baud));
  }
  if (s.data_bits < 5 || s.data_bits > 8) return fail(fmt::format("{} data bits: use 5 to 8", s.data_bits));
  if (s.stop_bits != 1 && s.stop_bits != 2) return fail(fmt::format("{} stop bits: use 1 or 2", s.stop_bits));
  return {};
}

namespace {

Result<termios2> get(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return fail(Error::from_errno(errno));
  return t;
}

Result<void> set(int fd, const termios2& t) {
  // TCSETS2 takes effect at once: it neither waits for pending output nor discards unread input.
  if (::ioctl(fd, TCSETS2, &t) != 0) return fail(Error::from_errno(errno));
  return {};
}

// Also clears IXON and IXOFF, so software flow control has to be set after this. Speed, stop bits
// and CRTSCTS are left alone, which is what make_raw promises.
void raw(termios2& t) {
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // Blocking reads wait for one byte, as a program that opens the name
  // expects; this side reads without blocking anyway.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

}  // namespace

Result<void> make_raw(int fd) {
  auto t = get(fd);
  if (!t) return fail(std::move(t).error());
  raw(*t);
  return set(fd, *t);
}

Result<void> apply_serial_settings(int fd, const proto::SerialSettings& s) {
  if (auto ok = check_serial_settings(s); !ok) return ok;
  auto got = get(fd);
  if (!got) return fail(std::move(got).error());
  termios2 t = *got;
  raw(t);
  // The input speed has its own code, the CBAUD bits moved up by IBSHIFT. Old bits left in either
  // place would mix with the new ones set below.
  t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  // BOTHER makes the kernel take the speed from c_ispeed and c_ospeed. CLOCAL ignores the carrier
  // line, and CREAD turns the receiver on.
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CLOCAL | CREAD;
  t.c_ispeed = s.baud;
  t.c_ospeed = s.baud;
  static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  // 7 data bits give index 2, CS7.
  t.c_cflag |= sizes[s.data_bits - 5];
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  // PARODD only selects the kind; PARENB turns parity on. For Parity::None both stay cleared.
  if (s.parity == proto::Parity::Odd) t.c_cflag |= PARENB | PARODD;
  if (s.parity == proto::Parity::Even) t.c_cflag |= PARENB;
  if (s.flow == proto::FlowControl::Hardware) t.c_cflag |= CRTSCTS;
  if (s.flow == proto::FlowControl::Software) t.c_iflag |= IXON | IXOFF;
  return set(fd, t);
}

Result<proto::SerialSettings> read_serial_settings(int fd) {
  auto got = get(fd);
  if (!got) return fail(std::move(got).error());
  const termios2& t = *got;
  proto::SerialSettings s;
  // The output speed stands for both directions, as apply_serial_settings writes them equal.
  s.baud = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
  }
  s.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
  s.parity = !(t.c_cflag & PARENB) ? proto::Parity::None
             : (t.c_cflag & PARODD) ? proto::Parity::Odd
                                    : proto::Parity::Even;
  // Hardware wins when both kinds are on. IXON alone decides for software, so IXOFF by itself
  // reads as None.
  s.flow = (t.c_cflag & CRTSCTS) ? proto::FlowControl::Hardware
           : (t.c_iflag & IXON)  ? proto::FlowControl::Software
                                 : proto::FlowControl::None;
  return s;
}

std::optional<InputLines> read_input_lines(int fd) {
  int bits = 0;
  // Any failure of the ioctl gives nullopt, and its errno is not passed on.
  if (::ioctl(fd, TIOCMGET, &bits) != 0) return std::nullopt;
  return InputLines{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_CAR) != 0,
                    (bits & TIOCM_RNG) != 0};
}

Result<void> set_output_lines(int fd, bool dtr, bool rts) {
  int bits = 0;
  // TIOCMSET writes all the lines at once, so the present bits are read first and only DTR and RTS
  // changed.
  if (::ioctl(fd, TIOCMGET, &bits) != 0) return fail(Error::from_errno(errno, "reading the modem lines"));
  bits = dtr ? bits | TIOCM_DTR : bits & ~TIOCM_DTR;
  bits = rts ? bits | TIOCM_RTS : bits & ~TIOCM_RTS;
  if (::ioctl(fd, TIOCMSET, &bits) != 0) return fail(Error::from_errno(errno, "setting DTR and RTS"));
  return {};
}

Result<void> set_break(int fd, bool on) {
  if (::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) != 0) {
    return fail(Error::from_errno(errno, on ? "starting a break" : "ending a break"));
  }
  return {};
}

}  // namespace quorvel::mesh::session
