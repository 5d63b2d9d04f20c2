#pragma once
// Small text forms that must come out the same in every program and page:
// a command line as shell words, a UTC time, serial line settings, the
// build number inside a version text, and a set of permissions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/member.hpp"
#include "proto/serial.hpp"

namespace quorvel::proto {

// One line of shell words: safe words stay as they are, every other word
// (the empty one too) in single quotes, with ' written as '\''.
std::string shell_join(std::span<const std::string> words);

// "2000-02-29 00:00:00" (UTC, the milliseconds dropped).
std::string format_utc_ms(std::uint64_t ms);

// "115200 8N1", "9600 7E2 xonxoff", "57600 8N1 rtscts".
std::string serial_settings_text(const SerialSettings& settings);

// The number in "0.5.0-beta (build 314)"; nothing unless the text ends with
// the ")" of the first "(build " and a plain decimal number stands between.
std::optional<std::uint64_t> build_number(std::string_view version);

// "all" when all seven bits are set, "none" when none is, otherwise the
// names of the set bits in bit order joined by "," ("exec,shell,read").
// The eighth bit has no name and is never shown.
std::string permissions_text(Permissions permissions);

}  // namespace quorvel::proto
