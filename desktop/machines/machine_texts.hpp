#pragma once
// What the Machines page writes about a machine: whether it is online or
// when it was last seen, its system's name, and its name as one word of a
// command to paste into a shell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shell_word.hpp"
#include "proto/control_stream.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// "Online", "Last seen 5 min ago", or "Never connected".
std::string online_or_last_seen(const proto::Device& machine, std::uint64_t now_ms);
// The moment an offline machine was last seen, in local time
// ("2024-05-01 14:03"); none while it is online or was never seen.
std::optional<std::string> last_seen_date(const proto::Device& machine);

// "Linux", "macOS", "Windows", else the reported text.
std::string os_label(std::string_view os);

// The badge of a machine whose key the control plane sees on two computers
// at once, and what it tells on hover.
inline constexpr std::string_view key_twice_badge = "key on two computers";
// "The control plane sees the key of nas on two computers at once: ...",
// with what to do; none while the machine is not among `twins`.
std::optional<std::string> key_twice_text(const std::vector<proto::watch_event::Twin>& twins,
                                          const proto::Device& machine, std::string_view network);

using quorvel::shell_word;

}  // namespace quorvel::desktop
