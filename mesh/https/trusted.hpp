#pragma once
// This computer's HTTPS state in a program's state folder: "https-trusted",
// the network authorities (DER certificates) that this computer was told to
// trust, kept as one list of byte strings in the body encoding (a count, then
// each entry with its length); the admin device's "https-authority.key"; and
// the folder "https" of the certificates the program keeps.
//
// A file that is missing, unreadable or damaged reads as an empty list; an
// empty list is no file.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel::mesh::https {

inline constexpr std::string_view https_trusted_file = "https-trusted";

using TrustedList = std::vector<std::vector<std::uint8_t>>;

TrustedList read_https_trusted(const std::filesystem::path& state_dir);
// Error: "writing {path}: " and the cause.
Result<void> write_https_trusted(const std::filesystem::path& state_dir, const TrustedList& list);
void clear_https_trusted(const std::filesystem::path& state_dir);

// When this computer leaves its network (the app's leaving, `quorveld
// leave`): it stops trusting the network's authorities (a list that stays is
// logged), then the authority key and the "https" folder go. Every failure
// is ignored and the next step runs.
void forget_https_state(const std::filesystem::path& state_dir);

}  // namespace quorvel::mesh::https
