#include "desktop/files/line_ends.hpp"

#include <algorithm>

namespace quorvel::desktop::files {

SplitText split_line_ends(std::string_view bytes) {
  SplitText out;
  out.text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (bytes[i] == '\n') out.ends.push_back(i > 0 && bytes[i - 1] == '\r');
    out.text.push_back(bytes[i]);
  }
  return out;
}

std::string join_line_ends(std::string_view text, const LineEnds& ends) {
  std::string out;
  out.reserve(text.size() + static_cast<std::size_t>(std::count(ends.begin(), ends.end(), true)));
  std::size_t line = 0;
  for (char c : text) {
    if (c == '\n' && line < ends.size() && ends[line++]) out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

void follow_edit(LineEnds& ends, std::string_view before, std::string_view after, bool added_crlf) {
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t front = 0;
  while (front < shorter && before[front] == after[front]) ++front;
  std::size_t back = 0;
  while (back < shorter - front && before[before.size() - 1 - back] == after[after.size() - 1 - back]) ++back;
  const auto lines = [](std::string_view part) {
    return static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
  };
  const std::size_t at = std::min(lines(before.substr(0, front)), ends.size());
  const std::size_t removed = std::min(lines(before.substr(front, before.size() - back - front)), ends.size() - at);
  const std::size_t added = lines(after.substr(front, after.size() - back - front));
  const auto first = ends.begin() + static_cast<std::ptrdiff_t>(at);
  ends.insert(ends.erase(first, first + static_cast<std::ptrdiff_t>(removed)), added, added_crlf);
}

}  // namespace quorvel::desktop::files
