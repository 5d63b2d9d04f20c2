#pragma once
// The viewer's mouse and keyboard on the desktop: XTEST events on a
// connection of the input thread's own. Characters the keyboard lacks
// borrow one of up to 8 unused key codes, which closing gives back. The
// input session keeps what the viewer holds down and releases all of it
// when the viewer goes; Copy and Paste go through the CLIPBOARD selection.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proto/screen_msg.hpp"
#include "screen/x11.hpp"

namespace quorvel::screen {

class Clipboard;

struct KeyboardMapping {
  std::uint8_t min_keycode = 8;
  std::uint32_t per_keycode = 1;
  std::vector<std::uint32_t> keysyms;
};

struct FreeKey {
  std::uint8_t keycode = 0;
  std::uint32_t keysym = 0;
};

// The keysym of a character; of a key.
std::uint32_t keysym_of_char(char32_t c);
std::uint32_t keysym_of_key(const proto::ScreenKey& key);

class InputSide {
 public:
  static Result<InputSide> open();
  Result<void> move_pointer(std::size_t monitor, std::uint16_t x, std::uint16_t y);
  Result<void> press_button(proto::MouseButton button, bool down);
  Result<void> scroll_wheel(std::int16_t dx, std::int16_t dy);
  Result<void> press_modifier(int index, bool down);
  Result<void> press_key(const proto::ScreenKey& key, bool down);
  Result<void> type_text(const std::string& text);
  Result<void> press_ctrl_alt_delete();
  void close();

 private:
  struct Found {
    std::uint8_t keycode;
    bool shift;
  };
  Result<void> refresh_mapping();
  Result<Found> key_for_keysym(std::uint32_t keysym);
  std::optional<std::uint8_t> keycode_in_columns(std::uint32_t keysym) const;
  Result<void> fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  Result<void> flush();

  XDisplay display_;
  std::vector<MonitorGeometry> monitors_;
  KeyboardMapping mapping_;
  std::vector<FreeKey> free_keys_;
  std::size_t next_free_ = 0;
  std::map<std::string, std::uint8_t> held_;  // by the key's encoded form
  std::int16_t scroll_rest_x_ = 0, scroll_rest_y_ = 0;
};

// A reply to apply_screen_input: a copied text, or nothing.
using InputAnswer = std::optional<std::string>;

class InputSession {
 public:
  explicit InputSession(InputSide input);
  ~InputSession();
  Result<InputAnswer> apply(const proto::ScreenInput& message, std::size_t monitor);
  // Releases every key, button and modifier still held, then gives back the
  // borrowed keys.
  void close();

 private:
  Result<void> press_ctrl_chord(char c);
  template <class Fn>
  Result<void> without_modifiers(Fn action);
  Result<void> set_modifiers(const std::array<bool, 4>& want);
  Clipboard& clipboard();

  InputSide input_;
  std::unique_ptr<Clipboard> clipboard_;
  std::set<std::string> held_keys_;  // the keys' encoded forms
  std::set<proto::MouseButton> held_buttons_;
  std::array<bool, 4> modifiers_{};
  bool closed_ = false;
};

inline constexpr std::size_t max_input_text = 1024 * 1024;

}  // namespace quorvel::screen
