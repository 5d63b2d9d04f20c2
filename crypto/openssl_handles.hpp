#pragma once
// Owning handles of OpenSSL objects and the text of OpenSSL's last error,
// shared by the code that works with X.509, keys and TLS through it.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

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

struct PemSection {
  std::string name;
  std::vector<std::uint8_t> der;
};

// Every PEM section of what `bio` reads, in order; none at all is no error.
// Error: OpenSSL's text, or "broken PEM text".
inline Result<std::vector<PemSection>> read_pem_sections(BIO* bio) {
  std::vector<PemSection> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const auto err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return fail(openssl_error_text("broken PEM text"));
    }
    out.push_back({name, std::vector<std::uint8_t>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

}  // namespace quorvel::crypto
