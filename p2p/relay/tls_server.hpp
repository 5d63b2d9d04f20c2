#pragma once
// The relay's HTTPS certificates. The TLS server asks its CertificateSource
// for the context of every handshake, so a source that renews its
// certificate while the relay runs (an ACME client) only swaps the context it
// hands out: new handshakes get the new certificate and connections already
// up keep theirs. Sources: a fixed chain and key read from PEM files, and
// the relay program's ACME client.
//
// Every context offers TLS 1.3 only, asks for no client certificate, and
// uses OpenSSL's default cipher suites and groups.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quorvel::p2p::relay {

class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // The context for the next handshake; never null once the source exists.
  virtual std::shared_ptr<boost::asio::ssl::context> current() const = 0;
  // The answer to an ACME HTTP-01 challenge token, when this source is
  // waiting for one to be validated.
  virtual std::optional<std::string> http_challenge(std::string_view /*token*/) const { return std::nullopt; }
};

// A server context without a certificate yet, as every source starts from.
// Errors: "TLS setup: <cause>".
Result<std::shared_ptr<boost::asio::ssl::context>> new_tls_server_context();

// The chain is every CERTIFICATE section of `cert_file` in file order; the
// key is the first PKCS#1, SEC1 or PKCS#8 private key section of `key_file`.
// Errors: "opening <cert_file>: ...", "reading certificates from
// <cert_file>: ...", "reading private key <key_file>: ...", "TLS setup:
// ...", "certificate and key do not match: ...".
Result<std::shared_ptr<CertificateSource>> certificate_from_files(const std::filesystem::path& cert_file,
                                                                  const std::filesystem::path& key_file);

}  // namespace quorvel::p2p::relay
