/*
 * Runs sodium_init once per process, through a static that concurrent first callers wait for.
 */
#include "crypto/sodium_init.hpp"

#include <sodium.h>

#include "base/fatal.hpp"

namespace quorvel::crypto::detail {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) fatal("libsodium cannot be initialised");
    return true;
  }();
  (void)ready;
}

}  // namespace quorvel::crypto::detail
