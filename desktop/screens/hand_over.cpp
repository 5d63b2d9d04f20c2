#include "desktop/screens/hand_over.hpp"

#include <SDL_keycode.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace quorvel::desktop {
namespace {

namespace in = proto::screen_input;
namespace key = proto::screen_key;

Mods mapped(const InputEvent& e, bool mac) {
  // A Mac's Command is this computer's Ctrl.
  if (mac) return {e.shift, false, e.alt, e.ctrl};
  return {e.shift, e.ctrl, e.alt, e.command};
}

void send_modifiers(InputHandOver& hands, Mods mods, ScreenInputs& out) {
  if (mods == hands.sent) return;
  hands.sent = mods;
  out.push_back(in::Modifiers{mods.shift, mods.ctrl, mods.alt, mods.meta});
}

std::uint16_t across(float p, float min, float size) {
  const float f = std::clamp((p - min) / std::max(size, 1.0f), 0.0f, 1.0f);
  return static_cast<std::uint16_t>(std::clamp(std::lround(f * 65535.0f), 0l, 65535l));
}

proto::ScreenInput move_to(const InputEvent& e, const PictureRect& r) {
  return in::PointerMove{across(e.x, r.x, r.width), across(e.y, r.y, r.height)};
}

bool inside(const InputEvent& e, const PictureRect& r) {
  return e.x >= r.x && e.x <= r.x + r.width && e.y >= r.y && e.y <= r.y + r.height;
}

proto::MouseButton remote_button(std::uint8_t b) {
  switch (b) {
    case 1: return proto::MouseButton::Right;
    case 2: return proto::MouseButton::Middle;
    case 3: return proto::MouseButton::Back;
    case 4: return proto::MouseButton::Forward;
    default: return proto::MouseButton::Left;
  }
}

void key_pressed(InputHandOver& hands, const InputEvent& e, bool mac, ScreenInputs& out) {
  hands.skip_next_text = false;
  const auto special = special_key_code(e.key);
  const auto ch = character_key(e.key);
  std::optional<proto::ScreenKey> remote;
  if (!e.ctrl && !e.command) {
    if (special && !(std::holds_alternative<key::Space>(*special) && !e.alt)) remote = special;
    else if (!special && ch && e.alt) remote = key::Char{std::string(1, *ch)};
  } else {
    if (special) remote = special;
    else if (ch) remote = key::Char{std::string(1, *ch)};
  }
  if (!remote) return;
  const bool as_char = std::holds_alternative<key::Char>(*remote);
  if (e.alt && !e.ctrl && (as_char || std::holds_alternative<key::Space>(*remote))) hands.skip_next_text = true;
  const Mods mods = mapped(e, mac);
  if (as_char && std::get<key::Char>(*remote).ch == "c" && (mods.ctrl || mods.meta)) hands.remote_copied = true;
  send_modifiers(hands, mods, out);
  const bool held = std::any_of(hands.held_keys.begin(), hands.held_keys.end(),
                                [&](const HeldKey& k) { return k.local == e.key; });
  if (!held) hands.held_keys.push_back({e.key, *remote});
  out.push_back(in::Key{*remote, true});
}

void key_released(InputHandOver& hands, const InputEvent& e, ScreenInputs& out) {
  auto it = std::find_if(hands.held_keys.begin(), hands.held_keys.end(),
                         [&](const HeldKey& k) { return k.local == e.key; });
  if (it == hands.held_keys.end()) return;
  out.push_back(in::Key{it->remote, false});
  hands.held_keys.erase(it);
}

}  // namespace

std::optional<proto::ScreenKey> special_key_code(int k) {
  switch (k) {
    case SDLK_DOWN: return key::Down{};
    case SDLK_LEFT: return key::Left{};
    case SDLK_RIGHT: return key::Right{};
    case SDLK_UP: return key::Up{};
    case SDLK_ESCAPE: return key::Escape{};
    case SDLK_TAB: return key::Tab{};
    case SDLK_BACKSPACE: return key::Backspace{};
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return key::Return{};
    case SDLK_SPACE: return key::Space{};
    case SDLK_INSERT: return key::Insert{};
    case SDLK_DELETE: return key::Delete{};
    case SDLK_HOME: return key::Home{};
    case SDLK_END: return key::End{};
    case SDLK_PAGEUP: return key::PageUp{};
    case SDLK_PAGEDOWN: return key::PageDown{};
    default: break;
  }
  if (k >= SDLK_F1 && k <= SDLK_F12) return key::F{static_cast<std::uint8_t>(k - SDLK_F1 + 1)};
  if (k >= SDLK_F13 && k <= SDLK_F24) return key::F{static_cast<std::uint8_t>(k - SDLK_F13 + 13)};
  return std::nullopt;
}

std::optional<char> character_key(int k) {
  if ((k >= 'a' && k <= 'z') || (k >= '0' && k <= '9')) return static_cast<char>(k);
  constexpr std::string_view symbols = ":,\\/|?![]{}.+=;`-'";
  if (k > 0 && k < 128 && symbols.find(static_cast<char>(k)) != std::string_view::npos) return static_cast<char>(k);
  return std::nullopt;
}

void hand_over_event(InputHandOver& hands, const InputEvent& e, bool mac, const PictureRect& picture, bool over,
                     bool keyboard, ScreenInputs& out) {
  switch (e.kind) {
    case InputEvent::Kind::pointer:
      if (over || !hands.held_buttons.empty()) out.push_back(move_to(e, picture));
      return;
    case InputEvent::Kind::button: {
      auto held = std::find(hands.held_buttons.begin(), hands.held_buttons.end(), e.button);
      if (e.pressed) {
        if (!over || held != hands.held_buttons.end() || !inside(e, picture)) return;
        send_modifiers(hands, mapped(e, mac), out);
        hands.held_buttons.push_back(e.button);
        out.push_back(move_to(e, picture));
        out.push_back(in::Button{remote_button(e.button), true});
      } else {
        if (held == hands.held_buttons.end()) return;
        hands.held_buttons.erase(held);
        out.push_back(move_to(e, picture));
        out.push_back(in::Button{remote_button(e.button), false});
      }
      return;
    }
    case InputEvent::Kind::wheel: {
      if (!over) return;
      const float dx = std::clamp(e.x, -50.0f, 50.0f), dy = std::clamp(e.y, -50.0f, 50.0f);
      hands.scroll_rest[0] += -120 * dx;
      hands.scroll_rest[1] += -120 * dy;
      const float wx = std::trunc(hands.scroll_rest[0]), wy = std::trunc(hands.scroll_rest[1]);
      hands.scroll_rest[0] -= wx;
      hands.scroll_rest[1] -= wy;
      if (wx == 0 && wy == 0) return;
      send_modifiers(hands, mapped(e, mac), out);
      out.push_back(in::Scroll{static_cast<std::int16_t>(std::clamp(wx, -32768.0f, 32767.0f)),
                               static_cast<std::int16_t>(std::clamp(wy, -32768.0f, 32767.0f))});
      return;
    }
    case InputEvent::Kind::focus_lost:
      hands.remote_copied = false;
      release_inputs(hands, out);
      return;
    default:
      break;
  }
  if (!keyboard) return;
  switch (e.kind) {
    case InputEvent::Kind::paste:
      if (hands.remote_copied) {
        // The remote holds the text already: its own paste keys.
        out.push_back(in::Modifiers{false, !mac, false, mac});
        out.push_back(in::Key{key::Char{"v"}, true});
        out.push_back(in::Key{key::Char{"v"}, false});
        out.push_back(in::Modifiers{});
        hands.sent = {};
      } else if (e.text.size() <= max_paste_bytes) {
        out.push_back(in::Paste{e.text});
      }
      return;
    case InputEvent::Kind::text:
      if (hands.skip_next_text) {
        hands.skip_next_text = false;
        return;
      }
      if (!e.text.empty()) out.push_back(in::TypeText{e.text});
      return;
    case InputEvent::Kind::key:
      if (e.pressed)
        key_pressed(hands, e, mac, out);
      else
        key_released(hands, e, out);
      return;
    default:
      return;
  }
}

void release_inputs(InputHandOver& hands, ScreenInputs& out) {
  for (const auto& k : hands.held_keys) out.push_back(in::Key{k.remote, false});
  hands.held_keys.clear();
  for (auto b : hands.held_buttons) out.push_back(in::Button{remote_button(b), false});
  hands.held_buttons.clear();
  if (hands.sent != Mods{}) {
    hands.sent = {};
    out.push_back(in::Modifiers{});
  }
}

void release_lifted_modifiers(InputHandOver& hands, Mods current, bool mac, ScreenInputs& out) {
  Mods now = current;
  if (mac) now = {current.shift, false, current.alt, current.ctrl};
  const Mods kept{hands.sent.shift && now.shift, hands.sent.ctrl && now.ctrl, hands.sent.alt && now.alt,
                  hands.sent.meta && now.meta};
  if (kept == hands.sent) return;
  hands.sent = kept;
  out.push_back(in::Modifiers{kept.shift, kept.ctrl, kept.alt, kept.meta});
}

}  // namespace quorvel::desktop
