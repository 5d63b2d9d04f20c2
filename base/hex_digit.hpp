#pragma once
// One hexadecimal digit's value, either case: the one reading of a hex digit
// for the JSON reader, the key encodings, percent escapes and character
// references.

namespace quorvel {

// 0 to 15, or -1 for a character that is no hex digit.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quorvel
