/*
 * Leaves a plain word alone and single-quotes the rest, including the empty text, which becomes
 * ''.
 */
#include "base/shell_word.hpp"

#include <algorithm>
#include <cctype>

namespace quorvel {

std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    // A quote ends the quoting, follows escaped, and reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace quorvel
