#pragma once
// TLS 1.3 for the QUIC connections, on GnuTLS. Internal to p2p/.
//
// Both sides present a self-signed ed25519 certificate made from the device
// key; nobody signs anybody's certificate. What authenticates a peer is the
// key inside its certificate, which TLS makes it prove (CertificateVerify):
//   - the client pins the key to the endpoint id it dialled and aborts the
//     handshake on any other key;
//   - the server requires a client certificate and records its key as the
//     peer's endpoint id.
// ALPN is the protocol name and is mandatory: a handshake without a common
// name fails, and the server's order of names decides which one is chosen.

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "p2p/identity.hpp"
#include "p2p/tls_parameters.hpp"

namespace quorvel::p2p {

// What the verify callback needs to know of one session, and what it learns.
struct TlsPeerCheck {
  std::optional<EndpointId> expected;  // the dialled id (client side only)
  std::optional<EndpointId> verified;  // the peer's key, once checked
  std::string failure;                 // why a certificate was refused
  void* owner = nullptr;               // the QUIC connection of the session
  // Server side: every name served, in order of preference. The TLS library
  // takes at most 8 names at once, so a server with more chooses from the
  // names a client offers, as its first message arrives.
  std::vector<std::string> served;
};

// The device's certificate and key as GnuTLS credentials, shared by every
// session of one endpoint.
class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>> create(const SecretKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return creds_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t creds_ = nullptr;
};

// Sets up a new session for one side. `alpn` lists the names offered (client)
// or served in order of preference (server; with more than 8 of them the
// session's TlsPeerCheck must hold them as `served`). The caller sets the session's
// pointer to the QUIC library's connection reference, whose user data points
// at the session's TlsPeerCheck: that is where the verify callback looks.
Result<void> configure_tls_session(gnutls_session_t session, const TlsIdentity& identity, bool server,
                                   const std::vector<std::string>& alpn);

// The protocol name the handshake settled on.
std::optional<std::string> tls_selected_alpn(gnutls_session_t session);

// The key exchange group and the cipher of a finished handshake; none
// before it finished.
std::optional<TlsParameters> tls_parameters(gnutls_session_t session);

// The TLS exporter (RFC 8446 section 7.5 through RFC 5705's interface).
Result<std::vector<std::uint8_t>> tls_export(gnutls_session_t session, std::size_t length, std::string_view label,
                                             std::span<const std::uint8_t> context);

}  // namespace quorvel::p2p
