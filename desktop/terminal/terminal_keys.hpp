#pragma once
// What a terminal sends for what the person does: keys (as xterm sends them
// to a program started with TERM xterm-256color), typed and pasted text, and
// the mouse reports a program asks for. Keys are SDL key codes, as the
// window hands them over (desktop/ui_context.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "desktop/terminal/terminal_screen.hpp"
#include "desktop/ui/ui_context.hpp"

namespace quorvel {

struct KeyModifiers {
  bool alt = false, ctrl = false, shift = false;
};

// The bytes of one pressed key, or none for a key that sends nothing by
// itself (its text event, or nothing at all). In application keypad mode
// the number pad's Enter, +, -, * and / send ESC O and a letter.
std::optional<std::string> encode_terminal_key(int key, KeyModifiers mods, bool application_cursor,
                                               bool application_keypad = false);

struct TerminalInput {
  std::string bytes;
  // Ctrl+C (or Ctrl+Shift+C) found a selection: copy it instead.
  bool copy = false;
};

// One frame's events for a shell. Ctrl+C copies when there is a selection
// and interrupts (byte 3) when there is none; Ctrl+Shift+C only copies;
// Ctrl+X cuts (byte 24); a paste has its line ends turned into CR and is
// bracketed when the program asked, with any end marker inside removed
// first; Alt on a key puts ESC before the text that follows. A key sent
// with Ctrl, or from the number pad in application keypad mode, is the
// whole of what it sends: the text of its character that follows is not.
TerminalInput encode_terminal_input(std::span<const desktop::InputEvent> events, bool has_selection,
                                    bool bracketed_paste, bool application_cursor, bool application_keypad = false);

// One mouse report for a cell (column and row from 0): SGR as ESC [ < code ;
// col ; row M/m, otherwise ESC [ M and three bytes (one character each in
// the UTF-8 encoding), a release being code | 3.
std::string encode_mouse_report(MouseEncoding encoding, std::uint8_t code, bool pressed, std::uint16_t col,
                                std::uint16_t row);

}  // namespace quorvel
