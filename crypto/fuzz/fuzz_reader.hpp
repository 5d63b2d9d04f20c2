#pragma once
// The fuzzers' input taken apart from the front: each take gives the next
// bytes, fewer once the input runs out.

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"

namespace quorvel::crypto::fuzz {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  ByteSpan take(std::size_t n) {
    n = n < size ? n : size;
    ByteSpan out(data, n);
    data += n;
    size -= n;
    return out;
  }
};

}  // namespace quorvel::crypto::fuzz
