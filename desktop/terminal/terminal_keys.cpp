#include "desktop/terminal/terminal_keys.hpp"

#include <SDL_keycode.h>

#include <utility>

namespace quorvel {
namespace {

constexpr char esc = '\x1b';

int modifier_parameter(KeyModifiers m) { return 1 + (m.shift ? 1 : 0) + (m.alt ? 2 : 0) + (m.ctrl ? 4 : 0); }

std::string cursor_form(char final, int m, bool application) {
  if (m > 1) return std::string("\x1b[1;") + std::to_string(m) + final;
  return std::string{esc, application ? 'O' : '[', final};
}

// The number pad's keys in application keypad mode: ESC O and the key's
// letter, with the modifier parameter between them when there is one.
std::string keypad_form(char final, int m) {
  if (m > 1) return std::string("\x1bO") + std::to_string(m) + final;
  return std::string{esc, 'O', final};
}

// The letter of such a key (0 for a key with none).
char keypad_letter(int key) {
  switch (key) {
    case SDLK_KP_ENTER: return 'M';
    case SDLK_KP_PLUS: return 'k';
    case SDLK_KP_MINUS: return 'm';
    case SDLK_KP_MULTIPLY: return 'j';
    case SDLK_KP_DIVIDE: return 'o';
    default: return 0;
  }
}

std::string tilde_form(int n, int m) {
  if (m > 1) return "\x1b[" + std::to_string(n) + ';' + std::to_string(m) + '~';
  return "\x1b[" + std::to_string(n) + '~';
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_paste(std::string& out, std::string_view text, bool bracketed) {
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      lines += '\r';
      ++i;
    } else if (text[i] == '\n') {
      lines += '\r';
    } else {
      lines += text[i];
    }
  }
  if (!bracketed) {
    out += lines;
    return;
  }
  // A paste must not be able to end the bracket early.
  constexpr std::string_view end_marker = "\x1b[201~";
  for (std::size_t at; (at = lines.find(end_marker)) != std::string::npos;) lines.erase(at, end_marker.size());
  out += "\x1b[200~";
  out += lines;
  out += end_marker;
}

}  // namespace

std::optional<std::string> encode_terminal_key(int key, KeyModifiers mods, bool application_cursor,
                                               bool application_keypad) {
  const int m = modifier_parameter(mods);
  if (application_keypad)
    if (const char letter = keypad_letter(key)) return keypad_form(letter, m);
  switch (key) {
    case SDLK_UP: return cursor_form('A', m, application_cursor);
    case SDLK_DOWN: return cursor_form('B', m, application_cursor);
    case SDLK_RIGHT: return cursor_form('C', m, application_cursor);
    case SDLK_LEFT: return cursor_form('D', m, application_cursor);
    case SDLK_HOME: return cursor_form('H', m, application_cursor);
    case SDLK_END: return cursor_form('F', m, application_cursor);
    // The number pad's 5 without NumLock (see the window's keys).
    case SDLK_CLEAR: return cursor_form('E', m, application_cursor);
    case SDLK_APPLICATION:
    case SDLK_MENU: return tilde_form(29, m);
    case SDLK_INSERT: return tilde_form(2, m);
    case SDLK_DELETE: return tilde_form(3, m);
    case SDLK_PAGEUP: return tilde_form(5, m);
    case SDLK_PAGEDOWN: return tilde_form(6, m);
    // ESC O P with no modifier, ESC [ 1 ; m P with one.
    case SDLK_F1: return cursor_form('P', m, true);
    case SDLK_F2: return cursor_form('Q', m, true);
    case SDLK_F3: return cursor_form('R', m, true);
    case SDLK_F4: return cursor_form('S', m, true);
    case SDLK_F5: return tilde_form(15, m);
    case SDLK_F6: return tilde_form(17, m);
    case SDLK_F7: return tilde_form(18, m);
    case SDLK_F8: return tilde_form(19, m);
    case SDLK_F9: return tilde_form(20, m);
    case SDLK_F10: return tilde_form(21, m);
    case SDLK_F11: return tilde_form(23, m);
    case SDLK_F12: return tilde_form(24, m);
    case SDLK_ESCAPE:
      if (mods.alt) return std::string{esc, esc};
      return std::string{esc};
    case SDLK_TAB: return mods.shift ? std::string("\x1b[Z") : std::string("\t");
    case SDLK_BACKSPACE:
      if (mods.alt) return std::string{esc, '\x7f'};
      return std::string{mods.ctrl ? '\x08' : '\x7f'};
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      if (mods.alt) return std::string{esc, '\r'};
      return std::string{'\r'};
    case SDLK_SPACE:
      if (mods.ctrl) return std::string(1, '\0');
      return std::nullopt;
    case SDLK_MINUS:
      if (mods.ctrl && mods.shift) return std::string{'\x1f'};
      return std::nullopt;
    default: break;
  }
  // A control character: Ctrl with a letter or one of the keys beside them;
  // with Alt too, ESC before it, as xterm sends Meta.
  if (!mods.ctrl) return std::nullopt;
  char control = 0;
  if (key >= 'a' && key <= 'z') control = static_cast<char>(key - 'a' + 1);
  bool nul = false;
  if (key == SDLK_BACKSLASH) control = '\x1c';
  if (key == SDLK_SLASH) control = mods.shift ? '\x7f' : '\x1f';  // Ctrl+? is DEL
  if (key == SDLK_LEFTBRACKET) control = esc;
  if (key == SDLK_RIGHTBRACKET) control = '\x1d';
  // Ctrl+2 and Ctrl+@, Ctrl+`: NUL. The digits 3 to 8 stand for the
  // characters beyond the letters, as on a VT220: ESC, FS, GS, ^^, US, DEL.
  if (key == SDLK_2 || (key == SDLK_BACKQUOTE && !mods.shift)) nul = true;
  if (!mods.shift) {
    if (key == SDLK_3) control = esc;
    if (key == SDLK_4) control = '\x1c';
    if (key == SDLK_5) control = '\x1d';
    if (key == SDLK_7) control = '\x1f';
    if (key == SDLK_8) control = '\x7f';
  }
  if (key == SDLK_6) control = '\x1e';  // Ctrl+^
  if (nul) {
    if (mods.alt) return std::string{esc, '\0'};
    return std::string(1, '\0');
  }
  if (control == 0) return std::nullopt;
  if (mods.alt) return std::string{esc, control};
  return std::string{control};
}

TerminalInput encode_terminal_input(std::span<const desktop::InputEvent> events, bool has_selection,
                                    bool bracketed_paste, bool application_cursor, bool application_keypad) {
  using Kind = desktop::InputEvent::Kind;
  TerminalInput out;
  bool alt = false;
  // The key just sent stands for its character too: the window's text of
  // it (the "?" of Ctrl+?, the "+" of the number pad's plus) is not sent.
  bool sent_its_text = false;
  for (const auto& e : events) {
    switch (e.kind) {
      case Kind::paste: append_paste(out.bytes, e.text, bracketed_paste); break;
      case Kind::text:
        if (std::exchange(sent_its_text, false) && e.text.size() == 1) break;
        if (alt) out.bytes += esc;
        out.bytes += e.text;
        alt = false;
        break;
      case Kind::key: {
        if (!e.pressed) break;
        sent_its_text = false;
        const bool ctrl_only = e.ctrl && !e.alt;
        if (ctrl_only && e.key == 'c') {
          if (has_selection)
            out.copy = true;
          else if (!e.shift)
            out.bytes += '\x03';
          break;
        }
        if (ctrl_only && !e.shift && e.key == 'x') {
          out.bytes += '\x18';
          break;
        }
        // Ctrl+Shift+V and Shift+Insert are the page's paste; the text comes
        // back as a paste event. Ctrl+V alone is the program's.
        if ((ctrl_only && e.shift && e.key == 'v') || (e.shift && !e.ctrl && e.key == SDLK_INSERT)) break;
        alt = e.alt && !e.ctrl;
        if (auto bytes = encode_terminal_key(e.key, {e.alt, e.ctrl, e.shift}, application_cursor, application_keypad)) {
          out.bytes += *bytes;
          sent_its_text = e.ctrl || (application_keypad && keypad_letter(e.key) != 0);
        }
        break;
      }
      default: break;
    }
  }
  return out;
}

std::string encode_mouse_report(MouseEncoding encoding, std::uint8_t code, bool pressed, std::uint16_t col,
                                std::uint16_t row) {
  if (encoding == MouseEncoding::sgr)
    return "\x1b[<" + std::to_string(code) + ';' + std::to_string(col + 1) + ';' + std::to_string(row + 1) +
           (pressed ? 'M' : 'm');
  std::string out = "\x1b[M";
  out += static_cast<char>((pressed ? code : (code | 3)) + 32);
  for (const std::uint16_t v : {col, row}) {
    if (encoding == MouseEncoding::utf8) {
      append_utf8(out, static_cast<char32_t>(std::min<std::uint32_t>(v, 2014) + 33));
    } else {
      out += static_cast<char>(v >= 223 ? 255 : v + 33);
    }
  }
  return out;
}

}  // namespace quorvel
