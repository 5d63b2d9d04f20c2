/*
 * Lower-cases by byte range, independent of the locale, and builds the comparison form of
 * addresses from that after trimming.
 */
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string normal_address(std::string_view text) { return ascii_lower(trim_space(text)); }

}  // namespace quorvel::mesh::rules
