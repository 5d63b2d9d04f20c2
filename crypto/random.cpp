/*
 * Fills a span of any length from OpenSSL's generator, and hands a failure back with OpenSSL's
 * reason under the shared text.
 */
#include "crypto/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace quorvel::crypto {

Result<void> random_bytes(MutableByteSpan out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a longer span needs several calls.
    const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256] = "no reason given";
      if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
      ERR_clear_error();
      return fail(Error(reason).context(std::string(random_failed_text)));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace quorvel::crypto
