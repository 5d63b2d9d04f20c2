#pragma once
// The line of one SSH host public-key file that the port service hands to
// peers: "<kind> <key>". The file must hold one line only; its comment is
// dropped (it names a user or a host) and a tab between the words becomes a
// space. The key is not decoded: its base64 alphabet is only checked.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::daemon {

inline constexpr std::size_t max_host_key_line_bytes = 4096;

// The host-key line of `text` (the whole file), or none when the file is not
// one such line.
std::optional<std::string> check_host_key_line(std::string_view text);

}  // namespace quorvel::daemon
