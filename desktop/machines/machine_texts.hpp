#pragma once
// What the Machines page writes about a machine: whether it is online or
// when it was last seen, its system's name, and its name as one word of a
// command to paste into a shell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/shell_word.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// "Online", "Last seen 5 min ago", or "Never connected".
std::string online_or_last_seen(const proto::Device& machine, std::uint64_t now_ms);
// The moment an offline machine was last seen, in local time
// ("2024-05-01 14:03"); none while it is online or was never seen.
std::optional<std::string> last_seen_date(const proto::Device& machine);

// "Linux", "macOS", "Windows", else the reported text.
std::string os_label(std::string_view os);

using quorvel::shell_word;

}  // namespace quorvel::desktop
