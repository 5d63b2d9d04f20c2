/*
 * Sets up GnuTLS sessions for QUIC in which both sides show an ed25519 key inside a self-signed
 * certificate, with no certificate authority. TlsIdentity::create builds the certificate and ties
 * verify_peer to its credentials; configure_tls_session then applies priorities, credentials and
 * protocol names to one session. The handshake callbacks reach their TlsPeerCheck through the
 * session pointer, which must hold an ngtcp2_crypto_conn_ref whose user_data is that check. The
 * check brings the expected key and served names in, and carries the verified key or the failure
 * text out.
 */
#include "p2p/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace quorvel::p2p {
namespace {

// TLS 1.3 only, AEADs that QUIC defines, X25519 first. No TLS library of the
// platform offers the hybrid post-quantum group yet; the connection proof
// carries the post-quantum part instead.
constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

Error tls_error(int rv, std::string words) { return Error(std::move(words) + ": " + gnutls_strerror(rv)); }

// Reads the ed25519 key of the peer's first certificate.
std::optional<EndpointId> peer_key(gnutls_session_t session, std::string& why) {
  unsigned count = 0;
  // The list belongs to the session and is not freed here. The peer's own certificate comes first,
  // so only entry 0 is read.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    why = "the peer sent no certificate";
    return std::nullopt;
  }
  gnutls_pubkey_t pub = nullptr;
  gnutls_pubkey_init(&pub);
  std::optional<EndpointId> out;
  gnutls_ecc_curve_t curve{};
  // Stays null until the export allocates it, so the shared cleanup below works for every branch.
  gnutls_datum_t x{};
  if (gnutls_pubkey_import_x509_raw(pub, &certs[0], GNUTLS_X509_FMT_DER, 0) < 0) {
    why = "the peer's certificate does not parse";
  } else if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) < 0 || curve != GNUTLS_ECC_CURVE_ED25519 ||
             x.size != 32) {
    why = "the peer's certificate has no ed25519 key";
  } else {
    EndpointId id;
    // The size test above guarantees the 32 bytes copied here.
    std::memcpy(id.data(), x.data, 32);
    out = id;
  }
  if (x.data) gnutls_free(x.data);
  gnutls_pubkey_deinit(pub);
  return out;
}

// Runs inside the handshake, where any result but 0 aborts it. Only the key is compared, not
// names, dates or issuer; that the peer holds the private key is shown by its TLS 1.3 handshake
// signature.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  // Without a check there is nowhere to record the peer, so the handshake fails instead of going
  // on with an unknown one.
  if (ref == nullptr || ref->user_data == nullptr) return -1;
  auto* check = static_cast<TlsPeerCheck*>(ref->user_data);
  auto key = peer_key(session, check->failure);
  if (!key) return -1;
  // With no expected key, any ed25519 key passes, and the caller learns from verified who
  // connected.
  if (check->expected && *check->expected != *key) {
    check->failure = "the peer is " + endpoint_id_text(*key) + ", not the endpoint dialled";
    return -1;
  }
  check->verified = *key;
  return 0;
}

// The most protocol names the TLS library takes for one session.
constexpr std::size_t max_alpn_names = 8;

// The datums point into the strings of names and copy nothing, so names must stay alive and
// unchanged while they are in use.
std::vector<gnutls_datum_t> datums_of(const std::vector<std::string>& names) {
  std::vector<gnutls_datum_t> out;
  for (const auto& name : names)
    out.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())), static_cast<unsigned>(name.size())});
  return out;
}

// The names of a client hello's ALPN extension (type 16): a 2-byte length,
// then each name as a 1-byte length and its bytes.
int collect_offered(void* ctx, unsigned type, const unsigned char* data, unsigned size) {
  // GnuTLS calls this for each extension of the hello; returning 0 moves on to the next one.
  if (type != 16 || size < 2) return 0;
  auto* offered = static_cast<std::vector<std::string>*>(ctx);
  std::size_t at = 2;
  // Bounded by the real size as well as the stated length, so a length that is too large cannot
  // lead past the data. For the bytes 0 3 2 'h' '3', end is min(5, 2 + 3) = 5, n is 2, and the one
  // name is "h3".
  const std::size_t end = std::min<std::size_t>(size, 2 + ((std::size_t(data[0]) << 8) | data[1]));
  while (at < end) {
    const std::size_t n = data[at++];
    // A name that would run past the end stops the reading; names already collected stay.
    if (at + n > end) break;
    offered->emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  return 0;
}

// Before a client hello is read: the served names the client offers, in the
// server's order, at most 8 (or the first 8 served, which then fail alike).
int choose_served_names(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                        const gnutls_datum_t* message) {
  // Acts only on an incoming client hello before it is processed, while the protocol list can
  // still influence the choice. Returning 0 lets the handshake continue.
  if (type != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_PRE || !incoming || !message) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr || ref->user_data == nullptr) return 0;
  const auto& served = static_cast<TlsPeerCheck*>(ref->user_data)->served;
  std::vector<std::string> offered;
  (void)gnutls_ext_raw_parse(&offered, collect_offered, message, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  std::vector<std::string> chosen;
  // Walking the served names keeps the server's order: if the client offers the ninth and then the
  // second, chosen holds the second and then the ninth.
  for (const auto& name : served)
    if (chosen.size() < max_alpn_names && std::find(offered.begin(), offered.end(), name) != offered.end())
      chosen.push_back(name);
  if (chosen.empty()) chosen.assign(served.begin(), served.begin() + std::min(served.size(), max_alpn_names));
  auto names = datums_of(chosen);
  (void)gnutls_alpn_set_protocols(session, names.data(), static_cast<unsigned>(names.size()),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  return 0;
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key) {
  std::shared_ptr<TlsIdentity> self(new TlsIdentity());
  gnutls_x509_privkey_t priv = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_init(&priv);
  gnutls_x509_crt_init(&crt);
  // Releases both handles on every return from here on. The credentials keep their own copies, so
  // the identity does not need these afterwards.
  struct Cleanup {
    gnutls_x509_privkey_t& p;
    gnutls_x509_crt_t& c;
    ~Cleanup() {
      gnutls_x509_crt_deinit(c);
      gnutls_x509_privkey_deinit(p);
    }
  } cleanup{priv, crt};

  EndpointId pub = key.public_key();
  gnutls_datum_t x{pub.data(), 32};
  // For ed25519 the import takes the public key as x, no y, and the 32-byte seed as k.
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), 32};
  if (int rv = gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0)
    return fail(tls_error(rv, "loading the device key"));

  // The certificate is only a container for the key: its names and dates
  // are never checked, so they are fixed and wide.
  const unsigned char serial[] = {1};
  std::string cn = endpoint_id_text(pub);
  // Each step runs only if the ones before it succeeded, so rv keeps the first error for the
  // single test at the end.
  int rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, priv);
  // The certificate is its own issuer. Signing comes last because the signature covers all the
  // fields set above.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt, crt, priv, GNUTLS_DIG_SHA512, 0);
  if (rv < 0) return fail(tls_error(rv, "making the device certificate"));

  if ((rv = gnutls_certificate_allocate_credentials(&self->creds_)) < 0)
    return fail(tls_error(rv, "allocating TLS credentials"));
  if ((rv = gnutls_certificate_set_x509_key(self->creds_, &crt, 1, priv)) < 0)
    return fail(tls_error(rv, "loading the device certificate"));
  // GnuTLS does not judge a peer's certificate by itself during the handshake; this callback is
  // what makes a wrong key fail it.
  gnutls_certificate_set_verify_function(self->creds_, verify_peer);
  return self;
}

// Sessions refer to these credentials without copying them, so the identity must outlive every
// session configured with it.
TlsIdentity::~TlsIdentity() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

Result<void> configure_tls_session(gnutls_session_t session, const TlsIdentity& identity, bool server,
                                   const std::vector<std::string>& alpn) {
  const char* err_pos = nullptr;
  if (int rv = gnutls_priority_set_direct(session, priorities, &err_pos); rv < 0)
    return fail(tls_error(rv, "setting TLS priorities"));
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity.credentials()); rv < 0)
    return fail(tls_error(rv, "setting TLS credentials"));
  // A client sends a certificate only when asked, and REQUIRE refuses one that sends none, so the
  // server gets a key to verify too.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);

  std::vector<gnutls_datum_t> names = datums_of(alpn);
  // An empty list would let GnuTLS skip ALPN altogether; an endpoint that
  // serves nothing never starts a server session.
  if (names.empty()) return fail("no protocol names to offer");
  // With nine or more names the choice waits for the client hello. The hook reads the names from
  // TlsPeerCheck::served, not from alpn, so both must hold the same list. A client with too many
  // names goes on to the call below and gets its error.
  if (server && names.size() > max_alpn_names) {
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, choose_served_names);
    return {};
  }
  // Both sides insist on a common protocol. With server precedence, a server listing a, b picks a
  // even when the client offers b, a.
  unsigned flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (int rv = gnutls_alpn_set_protocols(session, names.data(), static_cast<unsigned>(names.size()), flags); rv < 0)
    return fail(tls_error(rv, "setting protocol names"));
  return {};
}

std::optional<std::string> tls_selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  // Nothing negotiated yet and an empty name both come back as nullopt.
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || proto.size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::optional<TlsParameters> tls_parameters(gnutls_session_t session) {
  const char* group = gnutls_group_get_name(gnutls_group_get(session));
  const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(session));
  // GnuTLS gives null for a group or cipher it cannot name, and a string must not be built from
  // null.
  if (!group || !cipher) return std::nullopt;
  return TlsParameters{group, cipher};
}

// Both ends of a connection get the same bytes for the same label, context and length, and another
// connection gets different ones. The secrets behind them come from the handshake, so call it only
// once that is done.
Result<std::vector<std::uint8_t>> tls_export(gnutls_session_t session, std::size_t length, std::string_view label,
                                             std::span<const std::uint8_t> context) {
  std::vector<std::uint8_t> out(length);
  int rv =
      gnutls_prf_rfc5705(session, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return fail(tls_error(rv, "exporting keying material"));
  return out;
}

}  // namespace quorvel::p2p
