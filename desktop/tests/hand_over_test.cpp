// The hand-over of this computer's input to a remote screen, one event
// sequence a case: what the machine is sent, in order.

#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include "desktop/screens/hand_over.hpp"
#include "proto/diag.hpp"

namespace quorvel::desktop {
namespace {

namespace in = proto::screen_input;
namespace key = proto::screen_key;
using K = InputEvent::Kind;

// Left, top, width and height in window coordinates. Positions within it go out scaled to
// 0..65535: (100, 50) becomes (0, 0), (1100, 550) becomes (65535, 65535), and x 600 is halfway,
// 32767.5, sent as 32768.
const PictureRect picture{100, 50, 1000, 500};

// The flags come in the order ctrl, alt, shift, while `mods` below takes shift, ctrl, alt, meta;
// all are bools, so a mix-up compiles silently.
InputEvent press(int k, bool ctrl = false, bool alt = false, bool shift = false) {
  return {.kind = K::key, .key = k, .pressed = true, .shift = shift, .ctrl = ctrl, .alt = alt};
}
// `ctrl` tells whether Ctrl is still down as the key goes up.
InputEvent release(int k, bool ctrl = false) { return {.kind = K::key, .key = k, .pressed = false, .ctrl = ctrl}; }
InputEvent text(std::string t) { return {.kind = K::text, .text = std::move(t)}; }
InputEvent pointer(float x, float y) { return {.kind = K::pointer, .x = x, .y = y}; }
// Names no mouse button, so the event keeps its default one, which the cases expect to arrive as
// Left.
InputEvent button(bool down, float x, float y, bool shift = false) {
  return {.kind = K::button, .pressed = down, .shift = shift, .x = x, .y = y};
}
// Fractions add up across events, and the sign turns round on the way out: 0.004 + 0.004 - 0.5 =
// -0.492 is sent as 59, where -0.5 alone would give 60.
InputEvent wheel(float dy) { return {.kind = K::wheel, .y = dy}; }
InputEvent paste(std::string t) { return {.kind = K::paste, .text = std::move(t)}; }
InputEvent focus_lost() { return {.kind = K::focus_lost}; }

proto::ScreenInput mods(bool shift, bool ctrl, bool alt, bool meta) { return in::Modifiers{shift, ctrl, alt, meta}; }
proto::ScreenInput chr(const char* c, bool down) { return in::Key{key::Char{c}, down}; }

struct Case {
  const char* name;
  std::vector<InputEvent> events;
  // The whole output in order; an empty list means that nothing at all may be sent.
  std::vector<proto::ScreenInput> sent;
  bool mac = false;
  // Whether the pointer is over the viewer. It is separate from the position, which may lie inside
  // the picture's rectangle while this is false.
  bool over = true;
};

TEST(HandOver, EventsBecomeTheMachinesInput) {
  // Modifiers are expected ahead of a key only when they differ from those last sent, starting
  // from none held: Enter brings no such entry, Ctrl+C does. The replayed paste states Ctrl afresh
  // and ends with all of them up.
  const std::vector<Case> cases = {
      {"a typed key goes as its text", {press('a'), text("a"), release('a')}, {in::TypeText{"a"}}},
      {"Alt+A goes as a key and its text is dropped",
       {press('a', false, true), text("\u00e5")},
       {mods(false, false, true, false), chr("a", true)}},
      {"Enter goes as a key, and its release",
       {press(SDLK_RETURN), release(SDLK_RETURN)},
       {in::Key{key::Return{}, true}, in::Key{key::Return{}, false}}},
      {"a plain space is typed, not pressed", {press(SDLK_SPACE), text(" ")}, {in::TypeText{" "}}},
      {"F25 is no key the machine knows", {press(SDLK_F12), press(0x4000011e)}, {in::Key{key::F{12}, true}}},
      {"Ctrl+C on the remote, then the paste replays the remote's own keys",
       {press('c', true), release('c', true), paste("local text")},
       {mods(false, true, false, false), chr("c", true), chr("c", false), mods(false, true, false, false),
        chr("v", true), chr("v", false), mods(false, false, false, false)}},
      {"a paste without a remote copy sends the local text", {paste("local text")}, {in::Paste{"local text"}}},
      {"a paste over 1 MiB is not sent", {paste(std::string(max_paste_bytes + 1, 'x'))}, {}},
      {"for a Mac, Ctrl+W goes as Command+W",
       {press('w', true)},
       {mods(false, false, false, true), chr("w", true)},
       true},
      {"a press inside the picture: where, then the button",
       {button(true, 100, 50), button(false, 1100, 550)},
       {in::PointerMove{0, 0}, in::Button{proto::MouseButton::Left, true}, in::PointerMove{65535, 65535},
        in::Button{proto::MouseButton::Left, false}}},
      {"a press beside the picture sends nothing, nor its release",
       {button(true, 90, 300), button(false, 90, 300)},
       {}},
      {"a drag out of the picture is held at its edge",
       {button(true, 600, 300), pointer(2000, 300)},
       {in::PointerMove{32768, 32768}, in::Button{proto::MouseButton::Left, true}, in::PointerMove{65535, 32768}}},
      {"the pointer outside the viewer moves nothing", {pointer(600, 300)}, {}, false, false},
      {"a slow wheel waits for a whole step",
       {wheel(0.004f), wheel(0.004f), wheel(-0.5f)},
       {in::Scroll{0, 59}}},
      {"losing the window lets go of what was held",
       {press(SDLK_LEFT, false, false, true), button(true, 600, 300, true), focus_lost()},
       {mods(true, false, false, false), in::Key{key::Left{}, true}, in::PointerMove{32768, 32768},
        in::Button{proto::MouseButton::Left, true}, in::Key{key::Left{}, false},
        in::Button{proto::MouseButton::Left, false}, mods(false, false, false, false)}},
  };
  for (const auto& c : cases) {
    // One state for all events of a case, since held keys, the wheel's remainder and a remote copy
    // must last from event to event, but a new one for each case so that none leaks into the next.
    InputHandOver hands;
    ScreenInputs out;
    // Each call appends to `out`; the `true` before it says that the remote has the keyboard.
    for (const auto& e : c.events) hand_over_event(hands, e, c.mac, picture, c.over, true, out);
    EXPECT_EQ(proto::diag_text(out), proto::diag_text(c.sent)) << c.name;
  }
}

TEST(HandOver, ModifiersWhoseKeyWentUpAreLetGo) {
  InputHandOver hands;
  ScreenInputs out;
  hand_over_event(hands, press('a', true), false, picture, true, true, out);
  // Drops the Ctrl and the key press just sent; `hands` still remembers both as held.
  out.clear();
  release_lifted_modifiers(hands, {false, true, false, false}, false, out);
  EXPECT_TRUE(out.empty()) << "Ctrl is still down";
  // No modifier is down any more. The expected output is the modifiers alone: the held `a` gets no
  // release here.
  release_lifted_modifiers(hands, {}, false, out);
  EXPECT_EQ(proto::diag_text(out), proto::diag_text(ScreenInputs{mods(false, false, false, false)}));
}

TEST(HandOver, WithoutTheKeyboardOnlyThePointerGoes) {
  InputHandOver hands;
  ScreenInputs out;
  // The first three events need the keyboard, so not even the Ctrl of the key press may show up in
  // the output.
  for (const auto& e : {press('a', true), text("a"), paste("x"), pointer(100, 50)})
    hand_over_event(hands, e, false, picture, true, false, out);
  EXPECT_EQ(proto::diag_text(out), proto::diag_text(ScreenInputs{in::PointerMove{0, 0}}));
}

}  // namespace
}  // namespace quorvel::desktop
