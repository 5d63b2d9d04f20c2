#pragma once
// Formatted text laid out as a person reads it: pieces of styled text one
// after another on a line, wrapping to the next where a word does not fit.
// A piece is strong (the semibold face), emphasised (italics), struck
// through, code (monospace on a darker ground) or a link: underlined in the
// accent colour with its target as the hover text. Only a link to the web
// or to an e-mail address opens, with a click or from the keyboard; any
// other target is text with a hover. The Markdown preview draws with it.

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/palette.hpp"

namespace quorvel::desktop {

struct TextSpan {
  std::string_view text;
  std::optional<std::string_view> link;
  bool strong = false, emphasis = false, struck = false, code = false;
};

// The lines of one wrapping text from the cursor on, `width` points wide
// and `line_gap` points apart; ended, the cursor is below its last line.
class TextFlow {
 public:
  TextFlow(float width, float line_gap);
  ~TextFlow();
  TextFlow(const TextFlow&) = delete;
  TextFlow& operator=(const TextFlow&) = delete;

  void new_line();
  // Where the next piece of `width` goes, after a line break when it does
  // not fit and the line holds something already.
  ImVec2 place(float width, float height, bool may_break);
  float room() const { return right_ - x_; }
  float line_width() const { return right_ - left_; }
  bool line_empty() const { return x_ == left_; }
  float top() const { return origin_.y; }
  float bottom() const { return line_top_ + line_height_; }
  int next_piece() { return pieces_++; }

 private:
  ImVec2 origin_;
  float left_, right_, line_gap_;
  float x_, line_top_, line_height_ = 0;
  int pieces_ = 0;
};

// Links opened from the text: the web and e-mail, whatever the case of
// their scheme ("HTTPS://" too).
bool is_openable_link(std::string_view target);

// Draws the span on the flow at `size` points: in the muted colour when
// `muted`, else the text colour; strong (the span's or `strong_override`)
// in the semibold face, in `strong_colour` when one is given. A span of
// one line feed only ends the line.
void text_with_links(TextFlow& flow, const TextSpan& span, bool strong_override, bool muted, float size,
                     std::optional<Rgba> strong_colour = std::nullopt);

}  // namespace quorvel::desktop
