#pragma once
// The hand-over of this computer's pointer and keyboard to a remote screen:
// each input event of the window becomes the input items the machine's
// screen helper takes, and what was pressed is remembered so that it can
// all be let go when control ends.
//
// Keys that type text go as text (the remote's layout then does not matter);
// keys go as keys when they have no text (arrows, F-keys, Enter) or when
// Ctrl, Alt or Command is held. A modifier is sent only when it changes.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/ui/ui_context.hpp"
#include "proto/screen_msg.hpp"

namespace quorvel::desktop {

inline constexpr std::size_t max_paste_bytes = 1'048'576;

struct PictureRect {
  float x = 0, y = 0, width = 0, height = 0;
};

struct HeldKey {
  int local = 0;
  proto::ScreenKey remote;
};

struct Mods {
  bool shift = false, ctrl = false, alt = false, meta = false;
  bool operator==(const Mods&) const = default;
};

struct InputHandOver {
  std::vector<HeldKey> held_keys;
  std::vector<std::uint8_t> held_buttons;
  std::array<float, 2> scroll_rest{0, 0};
  Mods sent;
  bool skip_next_text = false;
  bool remote_copied = false;
};

using ScreenInputs = std::vector<proto::ScreenInput>;

// The remote key of a key without text, or none.
std::optional<proto::ScreenKey> special_key_code(int key);
// The one-character symbol of a key that types one, or none.
std::optional<char> character_key(int key);

// One event; `over` tells whether the pointer is over the viewer's area,
// `keyboard` whether the viewer holds the keyboard.
void hand_over_event(InputHandOver& hands, const InputEvent& event, bool remote_is_mac, const PictureRect& picture,
                     bool over, bool keyboard, ScreenInputs& out);
void release_inputs(InputHandOver& hands, ScreenInputs& out);
// Modifiers sent as held whose key is no longer down are let go.
void release_lifted_modifiers(InputHandOver& hands, Mods current, bool remote_is_mac, ScreenInputs& out);

}  // namespace quorvel::desktop
