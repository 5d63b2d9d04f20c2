/*
 * Turns filter text into a default level plus a list of targets, and answers which level a given
 * name logs at. Parsing cuts the text at commas, tries a part without an equals sign as a level
 * first and as a target second, and stops at the first part that is neither. The lookup then scans
 * the whole list, so the order of different targets does not matter.
 */
#include "base/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/text.hpp"

namespace quorvel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_target(std::string_view s) {
  // An empty target is refused, so "=info" is an error and does not match every name.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool covers(std::string_view target, std::string_view name) {
  // With target "a::b", the name "a::bc" leaves "c" and is refused, while "a::b::c" leaves "::c"
  // and is covered.
  return name.starts_with(target) && (name.size() == target.size() || name.substr(target.size()).starts_with("::"));
}

}  // namespace

Result<LogLevel> parse_log_level(std::string_view word) {
  const auto w = lower(trim(word));
  if (w == "trace") return LogLevel::trace;
  if (w == "debug") return LogLevel::debug;
  if (w == "info") return LogLevel::info;
  if (w == "warn" || w == "warning") return LogLevel::warn;
  if (w == "error") return LogLevel::error;
  if (w == "off") return LogLevel::off;
  return fail(fmt::format("\"{}\" is not a log level (trace, debug, info, warn, error or off)", trim(word)),
              ErrorKind::invalid_input);
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    case LogLevel::off: return "off";
  }
  return "off";
}

Result<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  auto set_target = [&](std::string_view target, LogLevel level) {
    auto it = std::find_if(filter.targets.begin(), filter.targets.end(),
                           [&](const auto& pair) { return pair.first == target; });
    if (it != filter.targets.end()) {
      it->second = level;
    } else {
      filter.targets.emplace_back(std::string(target), level);
    }
  };
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto part = trim(text.substr(0, comma));
    // After the last part the text becomes empty, which ends the loop; a trailing comma does the
    // same.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Levels win over targets here, so a target called "debug" can only be set as "debug=info".
      if (auto level = parse_log_level(part)) {
        filter.default_level = *level;
      } else if (is_target(part)) {
        set_target(part, LogLevel::trace);
      } else {
        return fail(fmt::format("\"{}\" in the log filter is neither a level nor a target", part),
                    ErrorKind::invalid_input);
      }
      continue;
    }
    const auto target = trim(part.substr(0, eq));
    if (!is_target(target)) {
      return fail(fmt::format("\"{}\" in the log filter is not a target", target), ErrorKind::invalid_input);
    }
    auto level = parse_log_level(part.substr(eq + 1));
    if (!level) return fail(std::move(level).error().context(fmt::format("in the log filter at \"{}\"", part)));
    set_target(target, *level);
  }
  return filter;
}

LogLevel LogFilter::level_for(std::string_view name) const {
  LogLevel level = default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [target, target_level] : targets) {
    // Equal lengths can only mean the same target listed twice, and then the later entry wins.
    if (covers(target, name) && (!found || target.size() >= best)) {
      level = target_level;
      best = target.size();
      found = true;
    }
  }
  return level;
}

}  // namespace quorvel
