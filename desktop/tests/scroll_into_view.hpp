#pragma once
// Bringing a widget of a tall dialog or page into view as a person does:
// with the wheel over it.

#include "desktop/tests/app_fixture.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop::testing {

// Turns the wheel over the dialog a line at a time until the widget
// labelled `text` is drawn inside the window's upper part: above `upper`
// of its height.
inline bool scroll_into_view(TestApp& t, const std::string& text, float upper = 0.7f) {
  const float bottom = upper * static_cast<float>(t.ui.screen_size().height);
  for (int turn = 0; turn < 40; ++turn) {
    const DrawnItem* found = nullptr;
    for (const auto& item : drawn_items())
      if (item.label.find(text) != std::string::npos) found = &item;
    if (!found) return false;
    if (found->min.y > 0 && found->max.y < bottom) return true;
    t.ui.wheel(*t.app, 640, 400, found->max.y >= bottom ? -1.f : 1.f);
    // The frame of the turn may still draw the dialog where it was; the
    // next one draws it where the turn took it, which a click then meets.
    t.frame();
  }
  return false;
}

// Whether the open machine details are whole: the map's addresses of the
// machine and its answer on staying awake have come in. Each arrives while
// the dialog is open and moves everything under it down, a click included
// that is half done.
inline bool details_are_whole(const TestApp& t) {
  const auto& details = t.app->machines.details;
  return details && !details->awake_job && t.ui.shows("DNS name");
}

}  // namespace quorvel::desktop::testing
