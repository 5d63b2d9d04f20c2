#pragma once
// Certificates from an ACME v2 authority for the relay's host name. The
// account key, the certificate key and the chain live in the state folder's
// `certs` (mode 0600 files in a 0700 folder); a cached certificate serves at
// once after a restart, and a new one is ordered when too little of its life
// is left. Challenges are answered with HTTP-01 on the relay's HTTP port,
// which the relay server asks through http_challenge().
//
// The ACME requests are blocking libcurl calls and run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/relay/tls_server.hpp"

namespace quorvel::relay {

inline constexpr std::string_view acme_production_directory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view acme_staging_directory = "https://acme-staging-v02.api.letsencrypt.org/directory";
// Test-only: a directory of the test's own authority, and the PEM file of the
// root that its HTTPS interface is signed with.
inline constexpr const char* test_acme_directory_env = "QUORVEL_RELAY_TEST_ONLY_ACME_DIRECTORY";
inline constexpr const char* test_acme_ca_env = "QUORVEL_RELAY_TEST_ONLY_ACME_CA";

struct AcmeSettings {
  std::vector<std::string> domains;
  std::vector<std::string> contacts;  // "mailto:..."
  std::string directory;
  std::filesystem::path cache;
  std::optional<std::filesystem::path> directory_ca;  // none: the system's store
};

// When a certificate valid from `not_before_ms` to `not_after_ms` is to be
// replaced: once a third of its life is left (30 days of Let's Encrypt's 90).
std::uint64_t acme_renewal_time_ms(std::uint64_t not_before_ms, std::uint64_t not_after_ms);

class AcmeCertificate final : public p2p::relay::CertificateSource,
                              public std::enable_shared_from_this<AcmeCertificate> {
 public:
  // Reads the cached certificate when there is one; orders nothing yet.
  static Result<std::shared_ptr<AcmeCertificate>> create(AcmeSettings settings);

  std::shared_ptr<boost::asio::ssl::context> current() const override;
  std::optional<std::string> http_challenge(std::string_view token) const override;

  // When the certificate in use is to be renewed (Unix ms); 0 without one.
  std::uint64_t renewal_time_ms() const;
  // One whole order: account, authorization, CSR, chain; then the new
  // certificate is cached and served. Blocking.
  Result<void> obtain();
  // Orders whenever renewal is due, until cancelled; a failed order is
  // retried an hour later.
  Task<void> run(Clock& clock);

 private:
  explicit AcmeCertificate(AcmeSettings settings);
  Result<void> load_cached();

  AcmeSettings settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::uint64_t renew_at_ms_ = 0;
  std::unordered_map<std::string, std::string> challenges_;  // token -> key authorization
};

}  // namespace quorvel::relay
