#pragma once
#include <cstdint>
#include <string_view>

namespace quorvel {

// The version text that every program prints after its name for --version.
inline constexpr std::string_view version_text = "0.5.0-beta (build 314)";
// The build number in that text; a release must carry a greater one to be
// newer than this program.
inline constexpr std::uint64_t build_number = 314;
// The privileged helper shows the release alone.
inline constexpr std::string_view release_text = "0.5.0-beta";

}  // namespace quorvel
