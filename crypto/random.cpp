#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace quorvel::crypto {

void random_bytes(MutableByteSpan out) {
  while (!out.empty()) {
    const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("the system's random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace quorvel::crypto
