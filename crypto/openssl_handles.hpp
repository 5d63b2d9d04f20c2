#pragma once
// Owning handles of OpenSSL objects and the text of OpenSSL's last error,
// shared by the code that works with X.509, keys and TLS through it.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::crypto {

template <auto free_fn>
struct OpensslFree {
  template <class T>
  void operator()(T* p) const {
    free_fn(p);
  }
};
using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<X509_free>>;

// The text of the oldest error OpenSSL queued (the queue is cleared), or
// `fallback` when there is none.
inline std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace quorvel::crypto
