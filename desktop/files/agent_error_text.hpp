#pragma once
// A failed request to a machine's files, told the way a person reads it: a
// title, what to do, and which way out fits. The agent's own refusals are
// told by their code; other failures by the words of the client's chain.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop::files {

enum class FileOp : std::uint8_t { list = 0, read = 1, write = 2, change = 3 };

enum class Remedy : std::uint8_t {
  access = 0,
  administrator = 1,
  mac_privacy = 2,
  admin_password = 3,
  no_administrator = 4,
  missing = 5,
  unreachable = 6,
  plain = 7,
};

struct AgentErrorText {
  std::string title;
  std::string hint;
  Remedy remedy = Remedy::plain;
  bool operator==(const AgentErrorText&) const = default;
};

AgentErrorText describe_agent_error(const Error& failure, FileOp op, std::string_view machine, std::string_view path);
// The title as a sentence, then the hint.
std::string agent_error_line(const AgentErrorText& text);
// First character upper-cased with its full mapping (ß becomes SS).
std::string capitalize_first(std::string_view text);

}  // namespace quorvel::desktop::files
