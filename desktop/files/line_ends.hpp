#pragma once
// A file's line ends as the editor holds them. The text being edited has
// "\n" alone for every line end, so that the cursor and what is typed never
// fall between a CR and its LF; beside it, line end by line end, is whether
// the file has CR LF there. A file may mix the two: each edit keeps the line
// ends before and after the part it changed where they were, and only the
// line ends the person adds take the style of new lines.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::files {

// One entry per "\n" of the text, in order: true where the file has "\r\n".
using LineEnds = std::vector<bool>;

struct SplitText {
  std::string text;
  LineEnds ends;
};
// Each "\r\n" of the bytes as "\n"; a CR before that CR, or anywhere else,
// is a character of the text.
SplitText split_line_ends(std::string_view bytes);
// The text's bytes with its line ends as `ends` says.
std::string join_line_ends(std::string_view text, const LineEnds& ends);
// `ends` of `before` made the ends of `after`, a text one edit away from
// it: the line ends of the text in front of the changed part and behind it
// stay, those that the change added are CR LF when `added_crlf`.
void follow_edit(LineEnds& ends, std::string_view before, std::string_view after, bool added_crlf);

}  // namespace quorvel::desktop::files
