/*
 * Puts a backslash before each quote and backslash, runs escape_controls, then adds the outer
 * quotes.
 */
#include "base/quoted_text.hpp"

#include "base/clean_text.hpp"

namespace quorvel {

std::string quoted_text(std::string_view text) {
  std::string plain;
  for (const char c : text) {
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  return "\"" + escape_controls(plain) + "\"";
}

}  // namespace quorvel
