#pragma once
// What a person may do with a machine from its row and its details: the
// five actions with the reason each one is refused, and the comparison of
// an edited tag text with the machine's tags.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::desktop {

enum class MachineAction : std::uint8_t { terminal = 0, screen, files, port, logs };

struct ActionState {
  MachineAction action;
  std::string_view label;
  // Why the button is disabled; none when it works.
  std::optional<std::string_view> refused;
};

// `local`: the machine is this computer's own agent; `ports`: a port may be
// opened there (a port allowed, or the caller's own reason).
std::array<ActionState, 5> machine_actions(const proto::Device& machine, bool local, bool ports);

struct TagChanges {
  std::vector<std::string> add, remove;
  bool empty() const { return add.empty() && remove.empty(); }
};

// The text split at commas and spaces, each piece trimmed and empty ones
// dropped: the pieces that are no tag yet, in the text's order (the rules
// keep a tag once however often it is added), and the tags that no piece names.
TagChanges tag_changes(std::span<const std::string> current, std::string_view text);

// Why the rules would refuse the first added piece that is no tag, naming
// the first character outside the rule as typed and by its code point (the
// window draws a character beyond U+FFFF as the replacement character);
// none when every piece is a tag.
std::optional<std::string> tag_refusal(const TagChanges& changes);

}  // namespace quorvel::desktop
