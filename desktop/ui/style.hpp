#pragma once
// The window's look: the toolkit's dark colours changed to the application's
// palette, its spacing and corner radii, whatever theme the desktop prefers.

struct ImGuiStyle;

namespace quorvel::desktop {

// Replaces `style` with the application's look at zoom 1, then scales its
// sizes by `zoom`.
void apply_app_style(ImGuiStyle& style, float zoom);

}  // namespace quorvel::desktop
