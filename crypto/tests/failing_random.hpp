#pragma once
// While one of these lives, the system's random source (OpenSSL's RAND)
// fails every call in this process, as a broken generator would.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

namespace quorvel::crypto::testing {

class FailingRandom {
 public:
  FailingRandom() {
    // The library's own generator is set up first: swapping methods before
    // it ever ran leaves its start-up state unowned, which leak checks see.
    unsigned char byte = 0;
    RAND_bytes(&byte, 1);
    RAND_set_rand_method(&method);
  }
  ~FailingRandom() { RAND_set_rand_method(nullptr); }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  static int no_bytes(unsigned char*, int) { return 0; }
  static int ready() { return 1; }
  static inline RAND_METHOD method{nullptr, &no_bytes, nullptr, nullptr, &no_bytes, &ready};
};

}  // namespace quorvel::crypto::testing
