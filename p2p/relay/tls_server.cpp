/*
 * Builds TLS server contexts and, from a pair of PEM files, a certificate source that serves one
 * fixed context. Files are opened as OpenSSL BIOs, split into PEM sections and decoded from DER
 * into certificates and a key, which are then installed in a fresh context. Both files are parsed
 * before that context is created, so a bad file is reported ahead of any TLS setup problem.
 * Failures come back as a Result whose error carries the step that failed.
 */
#include "p2p/relay/tls_server.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/openssl_handles.hpp"

namespace quorvel::p2p::relay {
namespace {

using crypto::BioPtr;
using crypto::PkeyPtr;
using crypto::X509Ptr;
constexpr auto openssl_error = crypto::openssl_error_text;

using crypto::read_pem_sections;

Result<BioPtr> open_file(const std::filesystem::path& path) {
  // The "e" flag sets close-on-exec, so a child process that execs does not inherit a descriptor
  // to the private key file.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return fail(Error::from_errno(errno));
  // BIO_CLOSE makes the BIO own the stream and close it when freed. If no BIO was created, nothing
  // owns the stream yet, hence the fclose by hand below.
  BioPtr bio(BIO_new_fp(f, BIO_CLOSE));
  if (!bio) {
    std::fclose(f);
    return fail(openssl_error("out of memory"));
  }
  return bio;
}

// The context pointer is set once and never replaced, so current() needs no lock and returns the
// same context every time.
class FixedCertificate final : public CertificateSource {
 public:
  explicit FixedCertificate(std::shared_ptr<boost::asio::ssl::context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<boost::asio::ssl::context> current() const override { return ctx_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> new_tls_server_context() {
  try {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    // Minimum and maximum are both pinned, which leaves exactly one version to negotiate.
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
      return fail(Error(openssl_error("TLS 1.3 is not available")).context("TLS setup"));
    // Idle devices then hold no TLS record buffers.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return ctx;
  } catch (const boost::system::system_error& e) {
    // Asio's context constructor reports failure by throwing; callers here only expect a Result.
    return fail(Error(e.what()).context("TLS setup"));
  }
}

Result<std::shared_ptr<CertificateSource>> certificate_from_files(const std::filesystem::path& cert_file,
                                                                  const std::filesystem::path& key_file) {
  std::vector<X509Ptr> chain;
  {
    auto bio = open_file(cert_file);
    if (!bio) return fail(std::move(bio).error().context("opening " + cert_file.string()));
    auto sections = read_pem_sections(bio->get());
    const auto reading = "reading certificates from " + cert_file.string();
    if (!sections) return fail(std::move(sections).error().context(reading));
    for (const auto& s : *sections) {
      // Sections of other kinds are skipped, so a file that also holds the key can serve as the
      // certificate file.
      if (s.name != "CERTIFICATE") continue;
      // d2i_X509 advances the pointer it is given, so it gets a copy.
      const unsigned char* p = s.der.data();
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())));
      if (!cert) return fail(Error(openssl_error("a broken certificate")).context(reading));
      chain.push_back(std::move(cert));
    }
    // chain.front() below relies on this check.
    if (chain.empty()) return fail(Error("the file holds no certificate").context(reading));
  }
  PkeyPtr key;
  {
    const auto reading = "reading private key " + key_file.string();
    auto bio = open_file(key_file);
    if (!bio) return fail(std::move(bio).error().context(reading));
    auto sections = read_pem_sections(bio->get());
    if (!sections) return fail(std::move(sections).error().context(reading));
    for (const auto& s : *sections) {
      // An "ENCRYPTED PRIVATE KEY" section matches none of these names and is passed over.
      if (s.name != "RSA PRIVATE KEY" && s.name != "EC PRIVATE KEY" && s.name != "PRIVATE KEY") continue;
      const unsigned char* p = s.der.data();
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.der.size())));
      if (!key) return fail(Error(openssl_error("a broken private key")).context(reading));
      break;
    }
    if (!key) return fail(Error("the file holds no private key (PKCS#1, SEC1 or PKCS#8)").context(reading));
  }
  auto ctx = new_tls_server_context();
  if (!ctx) return fail(std::move(ctx).error());
  SSL_CTX* native = (*ctx)->native_handle();
  // OpenSSL's error queue is per thread and may still hold entries from earlier calls; emptied
  // here, it holds only what the installation below adds.
  ERR_clear_error();
  bool taken = SSL_CTX_use_certificate(native, chain.front().get()) == 1;
  // The first certificate is the server's own; with three in the file, indexes 1 and 2 are added
  // as its chain. The add1 call takes its own reference, so the handles in `chain` can still free
  // theirs.
  for (std::size_t i = 1; taken && i < chain.size(); ++i) taken = SSL_CTX_add1_chain_cert(native, chain[i].get()) == 1;
  // The key goes in after the certificate it is checked against, and the first refusal skips the
  // remaining calls.
  taken = taken && SSL_CTX_use_PrivateKey(native, key.get()) == 1 && SSL_CTX_check_private_key(native) == 1;
  if (!taken)
    return fail(Error(openssl_error("refused by the TLS library")).context("certificate and key do not match"));
  return std::shared_ptr<CertificateSource>(std::make_shared<FixedCertificate>(std::move(*ctx)));
}

}  // namespace quorvel::p2p::relay
