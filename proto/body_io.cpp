/*
 * Views raw bytes as characters, uncopied, and lets is_utf8 judge them for Reader.
 */
#include "proto/body_io.hpp"

#include "base/text.hpp"

namespace quorvel::proto {

bool is_valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace quorvel::proto
