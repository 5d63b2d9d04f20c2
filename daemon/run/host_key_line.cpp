#include "daemon/run/host_key_line.hpp"

#include <algorithm>

#include "mesh/rules/text.hpp"

namespace quorvel::daemon {
namespace {

constexpr std::size_t min_host_key_bytes = 16;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool kind_ok(std::string_view kind) {
  if (kind.empty() || kind.front() < 'a' || kind.front() > 'z') return false;
  return std::all_of(kind.begin(), kind.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '@'; });
}

bool key_ok(std::string_view key) {
  if (key.size() < min_host_key_bytes) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return ascii_alnum(c) || c == '+' || c == '/' || c == '='; });
}

bool separator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> check_host_key_line(std::string_view text) {
  const std::string_view line = mesh::rules::trim_space(text);
  // A second line, whatever it holds, makes the file no key line.
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const auto first = std::find_if(line.begin(), line.end(), separator);
  if (first == line.end()) return std::nullopt;
  const std::string_view kind(line.begin(), first);
  const auto key_end = std::find_if(first + 1, line.end(), separator);
  const std::string_view key(first + 1, key_end);
  if (!kind_ok(kind) || !key_ok(key)) return std::nullopt;
  std::string out;
  out.reserve(kind.size() + 1 + key.size());
  out.append(kind).push_back(' ');
  out.append(key);
  if (out.size() > max_host_key_line_bytes) return std::nullopt;
  return out;
}

}  // namespace quorvel::daemon
