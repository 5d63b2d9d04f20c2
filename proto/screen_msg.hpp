#pragma once
// The screen protocol: what the screen helper writes on its standard output
// (and the daemon carries on to the viewer after ScreenStarted), and what the
// viewer sends back (the daemon checks it and writes it to the helper's
// standard input). One message a frame, in the body encoding, both ways:
//
//   helper -> viewer   ScreenUpdate   0 Monitors(list of MonitorInfo, current u32)
//                                     | 1 FrameStart(seq u64, width u16, height u16)
//                                     | 2 Tile(x u16, y u16, jpeg bytes)
//                                     | 3 FrameEnd(seq u64)
//                                     | 4 Cursor(x u16, y u16, shape)
//                                     | 5 CopiedText(text) | 6 ClipboardText(text)
//                                     | 7 Problem(text)
//   viewer -> helper   ScreenInput    0 Ack(seq u64) | 1 ChooseMonitor(index u32)
//                                     | 2 PointerMove(x u16, y u16)
//                                     | 3 Button(button, down) | 4 Scroll(dx i16, dy i16)
//                                     | 5 Modifiers(shift, control, alt, super)
//                                     | 6 Key(key, down) | 7 TypeText(text)
//                                     | 8 Copy(cut) | 9 Paste(text) | 10 CtrlAltDelete
//
// A picture is FrameStart, its Tiles and FrameEnd; pointer positions are
// 0 to 65535 across the shown monitor. Problem is the helper's last word.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

struct MonitorInfo {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  QV_RECORD(MonitorInfo, name, width, height, primary)
};

QV_ENUM(CursorShape, Default, Text, Hand, Wait, EwResize, NsResize, NwseResize, NeswResize, Move, Crosshair, Hidden)

namespace screen_update {
struct Monitors {
  std::vector<MonitorInfo> monitors;
  std::uint32_t current = 0;
  QV_RECORD(Monitors, monitors, current)
};
struct FrameStart {
  std::uint64_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  QV_RECORD(FrameStart, seq, width, height)
};
struct Tile {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::vector<std::uint8_t> jpeg;
  QV_RECORD(Tile, x, y, jpeg)
};
struct FrameEnd {
  std::uint64_t seq = 0;
  QV_RECORD(FrameEnd, seq)
};
struct Cursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  CursorShape shape = CursorShape::Default;
  QV_RECORD(Cursor, x, y, shape)
};
struct CopiedText {
  std::string text;
  QV_TUPLE(CopiedText, text)
};
struct ClipboardText {
  std::string text;
  QV_TUPLE(ClipboardText, text)
};
struct Problem {
  std::string text;
  QV_TUPLE(Problem, text)
};
}  // namespace screen_update

using ScreenUpdate =
    std::variant<screen_update::Monitors, screen_update::FrameStart, screen_update::Tile, screen_update::FrameEnd,
                 screen_update::Cursor, screen_update::CopiedText, screen_update::ClipboardText,
                 screen_update::Problem>;

QV_ENUM(MouseButton, Left, Right, Middle, Back, Forward)

namespace screen_key {
// One character, written as a text; the helper takes its first character.
struct Char {
  std::string ch;
  QV_TUPLE(Char, ch)
};
struct F {
  std::uint8_t n = 0;
  QV_TUPLE(F, n)
};
#define QV_SCREEN_KEY_(Name) \
  struct Name {              \
    QV_RECORD(Name)          \
  };
QV_SCREEN_KEY_(Return)
QV_SCREEN_KEY_(Tab)
QV_SCREEN_KEY_(Backspace)
QV_SCREEN_KEY_(Escape)
QV_SCREEN_KEY_(Space)
QV_SCREEN_KEY_(Insert)
QV_SCREEN_KEY_(Delete)
QV_SCREEN_KEY_(Home)
QV_SCREEN_KEY_(End)
QV_SCREEN_KEY_(PageUp)
QV_SCREEN_KEY_(PageDown)
QV_SCREEN_KEY_(Left)
QV_SCREEN_KEY_(Right)
QV_SCREEN_KEY_(Up)
QV_SCREEN_KEY_(Down)
QV_SCREEN_KEY_(Super)
#undef QV_SCREEN_KEY_
}  // namespace screen_key

using ScreenKey =
    std::variant<screen_key::Char, screen_key::F, screen_key::Return, screen_key::Tab, screen_key::Backspace,
                 screen_key::Escape, screen_key::Space, screen_key::Insert, screen_key::Delete, screen_key::Home,
                 screen_key::End, screen_key::PageUp, screen_key::PageDown, screen_key::Left, screen_key::Right,
                 screen_key::Up, screen_key::Down, screen_key::Super>;

namespace screen_input {
struct Ack {
  std::uint64_t seq = 0;
  QV_RECORD(Ack, seq)
};
struct ChooseMonitor {
  std::uint32_t index = 0;
  QV_RECORD(ChooseMonitor, index)
};
struct PointerMove {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  QV_RECORD(PointerMove, x, y)
};
struct Button {
  MouseButton button = MouseButton::Left;
  bool down = false;
  QV_RECORD(Button, button, down)
};
struct Scroll {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  QV_RECORD(Scroll, dx, dy)
};
struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  QV_RECORD(Modifiers, shift, control, alt, super)
};
struct Key {
  ScreenKey key;
  bool down = false;
  QV_RECORD(Key, key, down)
};
struct TypeText {
  std::string text;
  QV_TUPLE(TypeText, text)
};
struct Copy {
  bool cut = false;
  QV_RECORD(Copy, cut)
};
struct Paste {
  std::string text;
  QV_TUPLE(Paste, text)
};
struct CtrlAltDelete {
  QV_RECORD(CtrlAltDelete)
};
}  // namespace screen_input

using ScreenInput = std::variant<screen_input::Ack, screen_input::ChooseMonitor, screen_input::PointerMove,
                                 screen_input::Button, screen_input::Scroll, screen_input::Modifiers,
                                 screen_input::Key, screen_input::TypeText, screen_input::Copy, screen_input::Paste,
                                 screen_input::CtrlAltDelete>;

}  // namespace quorvel::proto
