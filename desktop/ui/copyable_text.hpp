#pragma once
// A value shown as text that copies itself: a click (or the keyboard's
// activation) puts the value on the clipboard, and a green "Copied" pill
// covers the start of the text for 1.8 seconds; its hover tells what a
// click does, its menu holds "Copy {what}".

#include <imgui.h>

#include <string>
#include <string_view>

namespace quorvel::desktop {

// While the last copy of the widget is under 1.8 s old: the "Copied" pill,
// its left edge at `x` and centred on `y`, over whatever is there; it takes
// no room.
void copied_badge(ImGuiID id, float x, float y);

// The shown text as a label (in the current font and colour), copying
// `value`; `what` says what the value is ("the network"). True in the frame
// it copied.
bool copyable_text(std::string_view shown, const std::string& value, std::string_view what);

}  // namespace quorvel::desktop
