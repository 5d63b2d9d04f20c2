#pragma once
// List files (trusted peers, offers, shared devices, ...): one entry a line.
// Text after "#" is a comment, blanks around an entry are trimmed, blank lines
// are skipped, and a missing file is an empty list. Files the system writes
// begin with comment lines that explain them to a person who opens them.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel {

// The entries of a list file's text, in file order.
std::vector<std::string> parse_list(std::string_view text);

// Reads a list file; a missing file is an empty list.
Result<std::vector<std::string>> read_list_file(const std::filesystem::path& path);

// The text of a list file: each header line as a comment ("# " put in front
// unless it already starts with "#"), then one entry a line.
// Refuses entries that would not read back as themselves: empty ones, ones
// with "#" or a line break, ones with blanks around them.
Result<std::string> format_list(std::span<const std::string> header, std::span<const std::string> entries);

// Writes a list file through write_private_file (mode 0600, atomic replace).
Result<void> write_list_file(const std::filesystem::path& path, std::span<const std::string> header,
                             std::span<const std::string> entries);

}  // namespace quorvel
