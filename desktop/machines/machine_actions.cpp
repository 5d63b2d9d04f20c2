#include "desktop/machines/machine_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/code_points.hpp"
#include "base/text.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view offline = "This machine is offline";

bool has(const proto::Device& d, std::uint8_t bit) { return (d.access.bits & bit) != 0; }

// Permitted first, then online: a person who may not do it learns that
// rather than that the machine sleeps.
std::optional<std::string_view> needs(const proto::Device& d, std::uint8_t bit, std::string_view refused) {
  if (!has(d, bit)) return refused;
  if (!d.online) return offline;
  return std::nullopt;
}

}  // namespace

std::array<ActionState, 5> machine_actions(const proto::Device& d, bool local, bool ports) {
  using P = proto::Permissions;
  std::optional<std::string_view> screen;
  if (local)
    screen = "This is the computer you are using";
  else
    screen = needs(d, P::screen, "You may not use the screen here");
  return {{
      {MachineAction::terminal, "Terminal", needs(d, P::shell, "You may not open shells here")},
      {MachineAction::screen, "Screen", screen},
      {MachineAction::files, "Files", needs(d, P::read, "You may not read files here")},
      {MachineAction::port, "Open a port",
       ports ? std::nullopt : std::optional<std::string_view>("You may not use ports here")},
      {MachineAction::logs, "Logs", needs(d, P::read, "You may not read its logs")},
  }};
}

TagChanges tag_changes(std::span<const std::string> current, std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != ' ') continue;
    const std::string_view piece = trim(text.substr(start, i - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = i + 1;
  }
  TagChanges out;
  for (const auto& p : pieces)
    if (std::find(current.begin(), current.end(), p) == current.end()) out.add.push_back(p);
  for (const auto& t : current)
    if (std::find(pieces.begin(), pieces.end(), t) == pieces.end()) out.remove.push_back(t);
  return out;
}

std::optional<std::string> tag_refusal(const TagChanges& changes) {
  for (const auto& piece : changes.add) {
    if (mesh::rules::is_tag(piece)) continue;
    std::string text = mesh::rules::invalid_tag_text(piece);
    for (std::size_t at = 0; at < piece.size();) {
      std::size_t length = 0;
      const char32_t c = next_code_point(piece, at, length);
      if (length != 1 || !mesh::rules::name_char(piece[at])) {
        text += fmt::format(" (\u201c{}\u201d, U+{:04X}, is none of them)", piece.substr(at, length),
                            static_cast<std::uint32_t>(c));
        break;
      }
      at += length;
    }
    return text;
  }
  return std::nullopt;
}

}  // namespace quorvel::desktop
