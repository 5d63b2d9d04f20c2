#include "screen/input.hpp"

#include <xcb/xtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

#include "proto/body.hpp"
#include "screen/clipboard.hpp"

namespace quorvel::screen {
namespace {

constexpr std::array<std::uint32_t, 4> modifier_keysyms{0xFFE1, 0xFFE3, 0xFFE9, 0xFFEB};
constexpr std::uint32_t delete_keysym = 0xFFFF;

std::string key_id(const proto::ScreenKey& key) {
  auto bytes = proto::encode_body(key);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The code points of a UTF-8 text (the decoder already checked it).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool alphabetic(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // Letters above U+00A9: Latin-1 and the alphabets beyond it, roughly by
  // block; symbols and punctuation of those ranges are few.
  if (c == 0xD7 || c == 0xF7) return false;
  return (c >= 0xC0 && c <= 0x24F) || (c >= 0x370 && c <= 0x52F) || (c >= 0x10A0 && c <= 0x1FFF);
}

}  // namespace

std::uint32_t keysym_of_char(char32_t c) {
  if (c == 9) return 0xFF09;
  if (c == 10 || c == 13) return 0xFF0D;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x1000000 + c;
}

std::uint32_t keysym_of_key(const proto::ScreenKey& key) {
  namespace k = proto::screen_key;
  static constexpr std::array<std::uint32_t, 18> table{0,      0,      0xFF0D, 0xFF09, 0xFF08, 0xFF1B,
                                                        0x20,   0xFF63, 0xFFFF, 0xFF50, 0xFF57, 0xFF55,
                                                        0xFF56, 0xFF51, 0xFF53, 0xFF52, 0xFF54, 0xFFEB};
  if (const auto* c = std::get_if<k::Char>(&key)) {
    auto cps = code_points(c->ch);
    return keysym_of_char(cps.empty() ? U' ' : cps.front());
  }
  if (const auto* f = std::get_if<k::F>(&key)) {
    const unsigned n = f->n == 0 ? 1 : std::min<unsigned>(f->n, 24);
    return 0xFFBD + n;
  }
  return table[key.index()];
}

Result<InputSide> InputSide::open() {
  auto display = connect_x_display();
  if (!display) return fail(std::move(display).error());
  InputSide side;
  side.display_ = std::move(*display);
  xcb_connection_t* c = side.display_.get();
  xcb_generic_error_t* e = nullptr;
  auto* v = xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), &e);
  if (e) {
    Error err = x_error(e, "the XTEST version request");
    std::free(e);
    std::free(v);
    return fail(std::move(err).context("the desktop's X server does not take input"));
  }
  if (!v) return fail("the desktop's X server has no XTEST extension");
  std::free(v);
  if (auto r = side.refresh_mapping(); !r) return fail(std::move(r).error());
  // Unused key codes, highest first.
  const std::uint32_t per = side.mapping_.per_keycode;
  const std::size_t codes = side.mapping_.keysyms.size() / per;
  for (std::size_t i = codes; i-- > 0 && side.free_keys_.size() < 8;) {
    const std::size_t code = side.mapping_.min_keycode + i;
    if (code > 255) continue;
    bool empty = true;
    for (std::uint32_t k = 0; k < per; ++k) empty = empty && side.mapping_.keysyms[i * per + k] == 0;
    if (empty) side.free_keys_.push_back(FreeKey{static_cast<std::uint8_t>(code), 0});
  }
  auto monitors = list_x_monitors(side.display_);
  if (!monitors) return fail(std::move(monitors).error());
  side.monitors_ = std::move(*monitors);
  return side;
}

Result<void> InputSide::refresh_mapping() {
  xcb_connection_t* c = display_.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_generic_error_t* e = nullptr;
  auto* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), &e);
  if (!r) {
    Error err = e ? x_error(e, "GetKeyboardMapping") : Error("the desktop's X server broke the connection");
    std::free(e);
    return fail(std::move(err));
  }
  KeyboardMapping m;
  m.min_keycode = setup->min_keycode;
  m.per_keycode = r->keysyms_per_keycode == 0 ? 1 : r->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  m.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
  for (const FreeKey& f : free_keys_) {
    const std::size_t i = f.keycode - m.min_keycode;
    for (std::uint32_t k = 0; k < m.per_keycode && (i + 1) * m.per_keycode <= m.keysyms.size(); ++k)
      m.keysyms[i * m.per_keycode + k] = 0;
  }
  mapping_ = std::move(m);
  return {};
}

std::optional<std::uint8_t> InputSide::keycode_in_columns(std::uint32_t keysym) const {
  const std::uint32_t per = mapping_.per_keycode;
  const std::size_t codes = mapping_.keysyms.size() / per;
  for (std::uint32_t col = 0; col < std::min<std::uint32_t>(per, 2); ++col)
    for (std::size_t i = 0; i < codes; ++i)
      if (mapping_.keysyms[i * per + col] == keysym && mapping_.min_keycode + i <= 255)
        return static_cast<std::uint8_t>(mapping_.min_keycode + i);
  return std::nullopt;
}

Result<InputSide::Found> InputSide::key_for_keysym(std::uint32_t keysym) {
  const std::uint32_t per = mapping_.per_keycode;
  const std::size_t codes = mapping_.keysyms.size() / per;
  for (std::uint32_t col = 0; col < std::min<std::uint32_t>(per, 2); ++col)
    for (std::size_t i = 0; i < codes; ++i)
      if (mapping_.keysyms[i * per + col] == keysym && mapping_.min_keycode + i <= 255)
        return Found{static_cast<std::uint8_t>(mapping_.min_keycode + i), col == 1};
  for (const FreeKey& f : free_keys_)
    if (f.keysym == keysym) return Found{f.keycode, false};
  if (free_keys_.empty()) return fail("the keyboard there has no free key for this character");
  FreeKey& lent = free_keys_[next_free_++ % free_keys_.size()];
  if (lent.keysym != 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  if (per > 255) return fail("the keyboard there has too many symbols a key");
  std::vector<xcb_keysym_t> syms(per, keysym);
  xcb_connection_t* c = display_.get();
  if (auto* e = xcb_request_check(
          c, xcb_change_keyboard_mapping_checked(c, 1, lent.keycode, static_cast<std::uint8_t>(per), syms.data()))) {
    Error err = x_error(e, "ChangeKeyboardMapping");
    std::free(e);
    return fail(std::move(err));
  }
  lent.keysym = keysym;
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  return Found{lent.keycode, false};
}

Result<void> InputSide::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(display_.get(), type, detail, XCB_CURRENT_TIME, display_.root, x, y, 0);
  return {};
}

Result<void> InputSide::flush() {
  if (xcb_flush(display_.get()) <= 0 || xcb_connection_has_error(display_.get()))
    return fail("the connection to the desktop's X server broke");
  return {};
}

Result<void> InputSide::move_pointer(std::size_t monitor, std::uint16_t x, std::uint16_t y) {
  if (monitor >= monitors_.size()) {
    auto fresh = list_x_monitors(display_);
    if (!fresh) return fail(std::move(fresh).error());
    monitors_ = std::move(*fresh);
    if (monitor >= monitors_.size()) return fail("this monitor is gone");
  }
  const MonitorGeometry& m = monitors_[monitor];
  auto axis = [](std::int64_t origin, std::uint32_t size, std::uint16_t v) {
    const std::int64_t w = std::max<std::uint32_t>(size, 1);
    return static_cast<std::int16_t>(std::min<std::int64_t>(origin + ((w - 1) * v + 32767) / 65535, 32767));
  };
  (void)fake(XCB_MOTION_NOTIFY, 0, axis(m.x, m.width, x), axis(m.y, m.height, y));
  return flush();
}

Result<void> InputSide::press_button(proto::MouseButton button, bool down) {
  if (down) {
    auto fresh = list_x_monitors(display_);
    if (!fresh) return fail(std::move(fresh).error());
    monitors_ = std::move(*fresh);
  }
  static constexpr std::array<std::uint8_t, 5> numbers{1, 3, 2, 8, 9};
  (void)fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, numbers[static_cast<std::size_t>(button)]);
  return flush();
}

Result<void> InputSide::scroll_wheel(std::int16_t dx, std::int16_t dy) {
  auto add = [](std::int16_t a, std::int16_t b) {
    return static_cast<std::int16_t>(std::clamp<int>(a + b, std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max()));
  };
  scroll_rest_x_ = add(scroll_rest_x_, dx);
  scroll_rest_y_ = add(scroll_rest_y_, dy);
  const int cx = scroll_rest_x_ / 120, cy = scroll_rest_y_ / 120;
  scroll_rest_x_ = static_cast<std::int16_t>(scroll_rest_x_ % 120);
  scroll_rest_y_ = static_cast<std::int16_t>(scroll_rest_y_ % 120);
  auto clicks = [&](int n, std::uint8_t positive, std::uint8_t negative) {
    const std::uint8_t b = n > 0 ? positive : negative;
    for (int i = 0; i < std::min(std::abs(n), 50); ++i) {
      (void)fake(XCB_BUTTON_PRESS, b);
      (void)fake(XCB_BUTTON_RELEASE, b);
    }
  };
  clicks(cy, 5, 4);
  clicks(cx, 7, 6);
  return flush();
}

Result<void> InputSide::press_modifier(int index, bool down) {
  auto code = keycode_in_columns(modifier_keysyms[static_cast<std::size_t>(index)]);
  if (!code) return fail("the keyboard there does not have this key");
  (void)fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code);
  return flush();
}

Result<void> InputSide::press_key(const proto::ScreenKey& key, bool down) {
  const std::string id = key_id(key);
  if (auto it = held_.find(id); it != held_.end()) {
    const std::uint8_t code = it->second;
    if (!down) held_.erase(it);
    (void)fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
    return flush();
  }
  if (!down) return {};
  if (auto r = refresh_mapping(); !r) return fail(std::move(r).error());
  auto found = key_for_keysym(keysym_of_key(key));
  if (!found) return fail(std::move(found).error());
  held_[id] = found->keycode;
  (void)fake(XCB_KEY_PRESS, found->keycode);
  return flush();
}

Result<void> InputSide::type_text(const std::string& text) {
  if (auto r = refresh_mapping(); !r) return fail(std::move(r).error());
  xcb_connection_t* c = display_.get();
  auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, display_.root), nullptr);
  if (!pointer) return fail("the desktop's X server did not tell the keyboard's state");
  const bool caps = (pointer->mask & XCB_MOD_MASK_LOCK) != 0;
  std::free(pointer);
  auto shift = keycode_in_columns(modifier_keysyms[0]);
  if (!shift) return fail("the keyboard there has no Shift key");
  for (char32_t ch : code_points(text)) {
    auto found = key_for_keysym(keysym_of_char(ch));
    if (!found) return fail(std::move(found).error());
    bool lent = false;
    for (const FreeKey& f : free_keys_) lent = lent || (f.keycode == found->keycode && f.keysym != 0);
    bool need_shift = found->shift;
    if (caps && alphabetic(ch) && !lent) need_shift = !need_shift;
    if (need_shift) (void)fake(XCB_KEY_PRESS, *shift);
    (void)fake(XCB_KEY_PRESS, found->keycode);
    (void)fake(XCB_KEY_RELEASE, found->keycode);
    if (need_shift) (void)fake(XCB_KEY_RELEASE, *shift);
    if (auto r = flush(); !r) return r;
  }
  return {};
}

Result<void> InputSide::press_ctrl_alt_delete() {
  if (auto r = press_modifier(1, true); !r) return r;
  if (auto r = press_modifier(2, true); !r) return r;
  const proto::ScreenKey del = proto::screen_key::Delete{};
  Result<void> result = press_key(del, true);
  if (result) result = press_key(del, false);
  auto alt = press_modifier(2, false);
  Result<void> ctrl = alt ? press_modifier(1, false) : Result<void>{};
  if (!alt) return alt;
  if (!ctrl) return ctrl;
  (void)delete_keysym;
  return result;
}

void InputSide::close() {
  if (!display_.conn) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  xcb_connection_t* c = display_.get();
  for (FreeKey& f : free_keys_) {
    if (f.keysym == 0) continue;
    std::vector<xcb_keysym_t> zeros(mapping_.per_keycode, 0);
    xcb_change_keyboard_mapping(c, 1, f.keycode, static_cast<std::uint8_t>(mapping_.per_keycode), zeros.data());
    f.keysym = 0;
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

InputSession::InputSession(InputSide input) : input_(std::move(input)) {}
InputSession::~InputSession() { close(); }

Clipboard& InputSession::clipboard() {
  if (!clipboard_) clipboard_ = std::make_unique<Clipboard>();
  return *clipboard_;
}

Result<void> InputSession::set_modifiers(const std::array<bool, 4>& want) {
  for (int i = 0; i < 4; ++i)
    if (want[i] != modifiers_[i])
      if (auto r = input_.press_modifier(i, want[i]); !r) return r;
  modifiers_ = want;
  return {};
}

template <class Fn>
Result<void> InputSession::without_modifiers(Fn action) {
  const auto held = modifiers_;
  for (int i = 0; i < 4; ++i)
    if (held[i])
      if (auto r = input_.press_modifier(i, false); !r) return r;
  modifiers_ = {};
  Result<void> result = action();
  for (int i = 0; i < 4; ++i)
    if (held[i])
      if (auto r = input_.press_modifier(i, true); !r) return r;
  modifiers_ = held;
  return result;
}

Result<void> InputSession::press_ctrl_chord(char c) {
  const auto had = modifiers_;
  if (had[0])
    if (auto r = input_.press_modifier(0, false); !r) return r;
  if (!had[1])
    if (auto r = input_.press_modifier(1, true); !r) return r;
  for (int i : {2, 3})
    if (had[i])
      if (auto r = input_.press_modifier(i, false); !r) return r;
  modifiers_ = {false, true, false, false};
  const proto::ScreenKey key = proto::screen_key::Char{std::string(1, c)};
  Result<void> result = input_.press_key(key, true);
  if (result) result = input_.press_key(key, false);
  if (had[0])
    if (auto r = input_.press_modifier(0, true); !r) return r;
  if (!had[1])
    if (auto r = input_.press_modifier(1, false); !r) return r;
  for (int i : {2, 3})
    if (had[i])
      if (auto r = input_.press_modifier(i, true); !r) return r;
  modifiers_ = had;
  return result;
}

Result<InputAnswer> InputSession::apply(const proto::ScreenInput& message, std::size_t monitor) {
  namespace in = proto::screen_input;
  auto done = [](Result<void> r) -> Result<InputAnswer> {
    if (!r) return fail(std::move(r).error());
    return InputAnswer{};
  };
  if (const auto* m = std::get_if<in::PointerMove>(&message)) return done(input_.move_pointer(monitor, m->x, m->y));
  if (const auto* b = std::get_if<in::Button>(&message)) {
    if (b->down) {
      held_buttons_.insert(b->button);
    } else if (held_buttons_.erase(b->button) == 0) {
      return InputAnswer{};
    }
    return done(input_.press_button(b->button, b->down));
  }
  if (const auto* s = std::get_if<in::Scroll>(&message)) return done(input_.scroll_wheel(s->dx, s->dy));
  if (const auto* m = std::get_if<in::Modifiers>(&message))
    return done(set_modifiers({m->shift, m->control, m->alt, m->super}));
  if (const auto* k = std::get_if<in::Key>(&message)) {
    const std::string id = key_id(k->key);
    if (k->down) {
      held_keys_.insert(id);
    } else if (held_keys_.erase(id) == 0) {
      return InputAnswer{};
    }
    return done(input_.press_key(k->key, k->down));
  }
  if (const auto* t = std::get_if<in::TypeText>(&message)) {
    if (t->text.size() > max_input_text) return fail("text is too long");
    return done(without_modifiers([&] { return input_.type_text(t->text); }));
  }
  if (const auto* c = std::get_if<in::Copy>(&message)) {
    const auto before = clipboard().get_text();
    if (auto r = press_ctrl_chord(c->cut ? 'x' : 'c'); !r) return fail(std::move(r).error());
    std::optional<std::string> answer;
    for (int i = 1; i <= 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      auto now = clipboard().get_text();
      if (!now) continue;
      if (!before || *now != *before || i == 50) {
        answer = std::move(now);
        break;
      }
    }
    if (answer && answer->size() > max_input_text) answer.reset();
    return answer;
  }
  if (const auto* p = std::get_if<in::Paste>(&message)) {
    if (p->text.size() > max_input_text) return fail("clipboard text is too long");
    if (auto r = clipboard().set_text(p->text); !r) return fail(std::move(r).error());
    return done(press_ctrl_chord('v'));
  }
  if (std::holds_alternative<in::CtrlAltDelete>(message))
    return done(without_modifiers([&] { return input_.press_ctrl_alt_delete(); }));
  return InputAnswer{};
}

void InputSession::close() {
  if (closed_) return;
  closed_ = true;
  // Keys by their encoded form: decode them back to release them.
  for (const std::string& id : held_keys_) {
    std::vector<std::uint8_t> bytes(id.begin(), id.end());
    if (auto key = proto::decode_body<proto::ScreenKey>(bytes)) (void)input_.press_key(*key, false);
  }
  held_keys_.clear();
  for (auto b : held_buttons_) (void)input_.press_button(b, false);
  held_buttons_.clear();
  for (int i = 0; i < 4; ++i)
    if (modifiers_[i])
      if (!input_.press_modifier(i, false)) break;
  modifiers_ = {};
  input_.close();
}

}  // namespace quorvel::screen
