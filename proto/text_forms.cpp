#include "proto/text_forms.hpp"

#include <fmt/format.h>

namespace quorvel::proto {

namespace {

bool is_safe_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_join(std::span<const std::string> words) {
  std::string out;
  bool first = true;
  for (const std::string& word : words) {
    if (!first) out += ' ';
    first = false;
    bool safe = !word.empty();
    for (char c : word) safe = safe && is_safe_shell_char(c);
    if (safe) {
      out += word;
      continue;
    }
    out += '\'';
    for (char c : word) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

std::string format_utc_ms(std::uint64_t ms) {
  std::uint64_t secs = ms / 1000;
  std::uint64_t days = secs / 86400;
  std::uint64_t day_secs = secs % 86400;
  // Civil from days over 400-year eras of 146,097 days (days since 1970-01-01 >= 0).
  std::uint64_t z = days + 719468;
  std::uint64_t era = z / 146097;
  std::uint64_t doe = z - era * 146097;
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint64_t year = yoe + era * 400;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, day_secs / 3600, day_secs / 60 % 60,
                     day_secs % 60);
}

std::string serial_settings_text(const SerialSettings& s) {
  char parity = s.parity == Parity::Odd ? 'O' : s.parity == Parity::Even ? 'E' : 'N';
  std::string out = fmt::format("{} {}{}{}", s.baud, s.data_bits, parity, s.stop_bits);
  if (s.flow == FlowControl::Hardware)
    out += " rtscts";
  else if (s.flow == FlowControl::Software)
    out += " xonxoff";
  return out;
}

std::optional<std::uint64_t> build_number(std::string_view version) {
  constexpr std::string_view marker = "(build ";
  auto at = version.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = version.substr(at + marker.size());
  if (!rest.ends_with(')')) return std::nullopt;
  rest.remove_suffix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string permissions_text(Permissions permissions) {
  const std::uint8_t bits = permissions.bits & Permissions::all;
  if (bits == Permissions::all) return "all";
  if (bits == 0) return "none";
  std::string out;
  for (const auto& [bit, name] : permission_names) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace quorvel::proto
