// What a terminal pane sends for keys, typed and pasted text and the mouse.

#include <SDL_keycode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/terminal/terminal_keys.hpp"

namespace quorvel {
namespace {

using desktop::InputEvent;

TEST(TerminalKeys, KeysAreSentAsXtermSendsThem) {
  struct Case {
    const char* name;
    int key;
    KeyModifiers mods;
    bool application;
    // nullopt means that the key itself sends nothing; for a plain letter the character arrives as
    // a separate text event, and sending it here too would double it.
    std::optional<std::string> want;
    bool keypad = false;
  };
  // The fields are in the order alt, ctrl, shift.
  const KeyModifiers none{}, shift{false, false, true}, ctrl{false, true, false}, alt{true, false, false},
      ctrl_alt{true, true, false}, all{true, true, true}, ctrl_shift{false, true, true};
  // The modifier number is 1 plus 1 for shift, 2 for alt and 4 for ctrl, so all three give 8 and
  // ctrl alone 5. A modifier forces the ESC [ form even in application cursor mode. Ctrl keeps a
  // letter's low five bits: 'a' (0x61) becomes 0x01, ']' (0x5d) becomes 0x1d. Alt puts an ESC in
  // front. NUL is built with std::string(1, '\0'), because a "\0" literal would convert to an
  // empty string.
  const std::vector<Case> cases = {
      {"up", SDLK_UP, none, false, "\x1b[A"},
      {"up, application cursor", SDLK_UP, none, true, "\x1bOA"},
      {"shift up in both modes", SDLK_UP, shift, true, "\x1b[1;2A"},
      {"ctrl alt shift right", SDLK_RIGHT, all, false, "\x1b[1;8C"},
      {"home, application cursor", SDLK_HOME, none, true, "\x1bOH"},
      {"ctrl delete", SDLK_DELETE, ctrl, false, "\x1b[3;5~"},
      {"page down", SDLK_PAGEDOWN, none, false, "\x1b[6~"},
      {"F12", SDLK_F12, none, false, "\x1b[24~"},
      {"shift F5", SDLK_F5, shift, false, "\x1b[15;2~"},
      {"F1", SDLK_F1, none, false, "\x1bOP"},
      {"shift F3", SDLK_F3, shift, false, "\x1b[1;2R"},
      {"ctrl F4", SDLK_F4, ctrl, false, "\x1b[1;5S"},
      {"F13 sends nothing", SDLK_F13, none, false, std::nullopt},
      {"ctrl a", 'a', ctrl, false, "\x01"},
      {"ctrl z", 'z', ctrl, false, "\x1a"},
      {"ctrl alt a", 'a', ctrl_alt, false, "\x1b\x01"},
      {"ctrl alt ]", SDLK_RIGHTBRACKET, ctrl_alt, false, "\x1b\x1d"},
      {"ctrl 6", '6', ctrl, false, "\x1e"},
      {"ctrl ^", '6', ctrl_shift, false, "\x1e"},
      {"home", SDLK_HOME, none, false, "\x1b[H"},
      {"a plain letter is text", 'a', none, false, std::nullopt},
      {"ctrl backspace", SDLK_BACKSPACE, ctrl, false, "\x08"},
      {"alt ctrl backspace", SDLK_BACKSPACE, ctrl_alt, false, "\x1b\x7f"},
      {"backspace", SDLK_BACKSPACE, none, false, "\x7f"},
      {"enter", SDLK_RETURN, none, false, "\r"},
      {"alt enter", SDLK_RETURN, alt, false, "\x1b\r"},
      {"ctrl space", SDLK_SPACE, ctrl, false, std::string(1, '\0')},
      {"space is text", SDLK_SPACE, none, false, std::nullopt},
      {"shift tab", SDLK_TAB, shift, false, "\x1b[Z"},
      {"tab", SDLK_TAB, none, false, "\t"},
      {"escape", SDLK_ESCAPE, none, false, "\x1b"},
      {"alt escape", SDLK_ESCAPE, alt, false, "\x1b\x1b"},
      {"ctrl shift minus", SDLK_MINUS, ctrl_shift, false, "\x1f"},
      {"ctrl minus", SDLK_MINUS, ctrl, false, std::nullopt},
      {"ctrl [", SDLK_LEFTBRACKET, ctrl, false, "\x1b"},
      {"ctrl /", SDLK_SLASH, ctrl, false, "\x1f"},
      {"ctrl ?", SDLK_SLASH, ctrl_shift, false, "\x7f"},
      {"ctrl 2", '2', ctrl, false, std::string(1, '\0')},
      {"ctrl @", '2', ctrl_shift, false, std::string(1, '\0')},
      {"ctrl `", SDLK_BACKQUOTE, ctrl, false, std::string(1, '\0')},
      {"ctrl 3", '3', ctrl, false, "\x1b"},
      {"ctrl 4", '4', ctrl, false, "\x1c"},
      {"ctrl 5", '5', ctrl, false, "\x1d"},
      {"ctrl 7", '7', ctrl, false, "\x1f"},
      {"ctrl 8", '8', ctrl, false, "\x7f"},
      {"ctrl #", '3', ctrl_shift, false, std::nullopt},
      {"menu", SDLK_APPLICATION, none, false, "\x1b[29~"},
      // The number pad's 5 without NumLock, as the window names it.
      {"keypad 5", SDLK_CLEAR, none, false, "\x1b[E"},
      {"ctrl keypad 5", SDLK_CLEAR, ctrl, false, "\x1b[1;5E"},
      {"keypad 5, application cursor", SDLK_CLEAR, none, true, "\x1bOE"},
      {"keypad enter, application keypad", SDLK_KP_ENTER, none, false, "\x1bOM", true},
      {"keypad +, application keypad", SDLK_KP_PLUS, none, false, "\x1bOk", true},
      {"keypad -, application keypad", SDLK_KP_MINUS, none, false, "\x1bOm", true},
      {"keypad *, application keypad", SDLK_KP_MULTIPLY, none, false, "\x1bOj", true},
      {"keypad /, application keypad", SDLK_KP_DIVIDE, none, false, "\x1bOo", true},
      {"keypad enter", SDLK_KP_ENTER, none, false, "\r"},
      {"keypad + is text", SDLK_KP_PLUS, none, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_terminal_key(c.key, c.mods, c.application, c.keypad), c.want) << c.name;
}

// The modifiers come here as ctrl, shift, alt, another order than in KeyModifiers above, so
// positional arguments cannot be carried over from one to the other.
InputEvent press(int key, bool ctrl = false, bool shift = false, bool alt = false) {
  return {.kind = InputEvent::Kind::key, .key = key, .pressed = true, .shift = shift, .ctrl = ctrl, .alt = alt};
}
// A release must add no bytes: in the typing case Enter goes down and up and gives one CR.
InputEvent release(int key) { return {.kind = InputEvent::Kind::key, .key = key, .pressed = false}; }
InputEvent text(std::string t) { return {.kind = InputEvent::Kind::text, .text = std::move(t)}; }
InputEvent paste(std::string t) { return {.kind = InputEvent::Kind::paste, .text = std::move(t)}; }

TEST(TerminalKeys, AFramesInputBecomesBytesAndCopies) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    // Whether the pane has a selection, which turns Ctrl+C from an interrupt into a copy, and
    // whether the program asked for pastes to be bracketed.
    bool selection, bracketed;
    std::string bytes;
    bool copy;
    bool keypad = false;
  };
  // The events are taken in order, and a key press can change what the text after it does. Alt+b
  // sends nothing until its "b" arrives, which then gets the ESC; the "c" after it does not.
  // Keypad + in application mode sends its sequence and swallows its "+", else only the text
  // counts. In a paste CR LF and a lone LF each become one CR, and an end marker inside a
  // bracketed paste is dropped, or the rest would reach the program as if typed. Literals such as
  // "\x1b" "b" are split because the b would otherwise be read as a hex digit.
  const std::vector<Case> cases = {
      {"typing", {text("l"), text("s"), press(SDLK_RETURN), release(SDLK_RETURN)}, false, false, "ls\r", false},
      {"ctrl c interrupts without a selection", {press('c', true)}, false, false, "\x03", false},
      {"ctrl c copies a selection and sends nothing", {press('c', true)}, true, false, "", true},
      {"ctrl shift c without a selection sends nothing", {press('c', true, true)}, false, false, "", false},
      {"ctrl x cuts", {press('x', true)}, false, false, "\x18", false},
      {"alt then its letter", {press('b', false, false, true), text("b")}, false, false, "\x1b" "b", false},
      {"alt is only for the text after it", {press('b', false, false, true), text("b"), text("c")}, false, false,
       "\x1b" "bc", false},
      {"a paste's line ends become CR", {paste("one\r\ntwo\nthree")}, false, false, "one\rtwo\rthree", false},
      {"a bracketed paste cannot end early", {paste("a\x1b[201~b")}, false, true, "\x1b[200~ab\x1b[201~", false},
      {"ctrl v is the program's", {press('v', true)}, false, false, "\x16", false},
      {"ctrl shift v is left to the page", {press('v', true, true)}, false, false, "", false},
      // The key's character comes as text as well; the key alone is sent.
      {"ctrl ? is DEL without its ?", {press(SDLK_SLASH, true, true), text("?"), text("x")}, false, false, "\x7fx",
       false},
      {"keypad + in application keypad mode", {press(SDLK_KP_PLUS), text("+")}, false, false, "\x1bOk", false, true},
      {"keypad + otherwise", {press(SDLK_KP_PLUS), text("+")}, false, false, "+", false},
  };
  for (const auto& c : cases) {
    const auto out = encode_terminal_input(c.events, c.selection, c.bracketed, false, c.keypad);
    EXPECT_EQ(out.bytes, c.bytes) << c.name;
    // The encoder only reports that a copy is wanted; it is not handed the selected text.
    EXPECT_EQ(out.copy, c.copy) << c.name;
  }
}

TEST(TerminalKeys, MouseReportsFollowTheEncodingTheProgramAskedFor) {
  struct Case {
    const char* name;
    MouseEncoding encoding;
    std::uint8_t code;
    bool pressed;
    // Counted from 0, while the reports count from 1: column 4, row 9 is sent as 5;10.
    std::uint16_t col, row;
    std::string want;
  };
  // SGR writes decimal numbers and tells a release by its final m, so the button is kept. The
  // default form sends each value as one byte plus 32: column 0 is 0 + 1 + 32 = 33, "!". Its
  // release has no button of its own and sends code 3, "#", whatever was let go. Column 222 gives
  // 255, the last that fits, so 223 is held at 0xff. The UTF-8 form goes on instead: column 95
  // gives 128, written as the two bytes c2 80.
  const std::vector<Case> cases = {
      {"sgr press", MouseEncoding::sgr, 0, true, 4, 9, "\x1b[<0;5;10M"},
      {"sgr release", MouseEncoding::sgr, 0, false, 4, 9, "\x1b[<0;5;10m"},
      {"default press", MouseEncoding::normal, 0, true, 0, 0, "\x1b[M !!"},
      {"default release", MouseEncoding::normal, 1, false, 1, 2, "\x1b[M#\"#"},
      {"default beyond column 222", MouseEncoding::normal, 0, true, 223, 0, "\x1b[M \xff!"},
      {"utf-8 beyond 94", MouseEncoding::utf8, 0, true, 95, 0, "\x1b[M \xc2\x80!"},
      {"wheel up", MouseEncoding::sgr, 64, true, 0, 0, "\x1b[<64;1;1M"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_mouse_report(c.encoding, c.code, c.pressed, c.col, c.row), c.want) << c.name;
}

}  // namespace
}  // namespace quorvel
