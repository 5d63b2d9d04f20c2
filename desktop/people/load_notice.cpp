/*
 * Draws the failure sentence in a box, then the retry button; the hover test must follow the box
 * directly because it asks about the last item.
 */
#include "desktop/people/load_notice.hpp"

#include <imgui.h>

#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {

bool load_error_notice(std::string_view what, const std::string& error, bool data_shown) {
  std::string text = "Could not load " + std::string(what) + ".";
  if (data_shown) text += " What you see may be out of date.";
  notice_box(colour::warning, text);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", error.c_str());
  return text_button("Try again");
}

}  // namespace quorvel::desktop
