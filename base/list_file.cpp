#include "base/list_file.hpp"

#include "base/private_file.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

namespace quorvel {

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (!line.empty()) entries.emplace_back(line);
  }
  return entries;
}

Result<std::vector<std::string>> read_list_file(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::not_found) return std::vector<std::string>{};
    return fail(std::move(text).error());
  }
  return parse_list(*text);
}

Result<std::string> format_list(std::span<const std::string> header, std::span<const std::string> entries) {
  std::string out;
  for (const auto& line : header) {
    if (line.find('\n') != std::string::npos) return fail("a list file's comment line cannot hold a line break");
    out += line.starts_with('#') ? line : (line.empty() ? std::string("#") : "# " + line);
    out += '\n';
  }
  for (const auto& entry : entries) {
    if (entry.empty() || entry.find_first_of("#\n") != std::string::npos || trim(entry) != entry) {
      return fail(fmt::format("\"{}\" cannot be kept in a list file: entries are one line without \"#\" or "
                              "surrounding blanks",
                              entry),
                  ErrorKind::invalid_input);
    }
    out += entry;
    out += '\n';
  }
  return out;
}

Result<void> write_list_file(const std::filesystem::path& path, std::span<const std::string> header,
                             std::span<const std::string> entries) {
  auto text = QV_TRY(format_list(header, entries));
  return write_private_file(path, text);
}

}  // namespace quorvel
