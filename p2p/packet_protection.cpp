/*
 * Takes the secrets that GnuTLS hands out during a handshake, turns them into AES-128-GCM contexts
 * and installs those in the ngtcp2 connection. The hook take_secrets picks the route for each
 * level: install for our contexts, the helper's derive-and-install for the rest. Afterwards the
 * library calls the packet, header, update and delete callbacks, and these look at the tag bit of
 * each handle to choose between our object and the helper. A context belongs to the connection
 * once its installation succeeds, and is freed when the library passes it to a delete callback.
 */
#include "p2p/packet_protection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "p2p/aes_gcm.hpp"

namespace quorvel::p2p::quic {
namespace {

constexpr std::size_t key_bytes = 16;
constexpr std::size_t iv_bytes = 12;

// Our code serves AES-128-GCM of QUIC version 1's labels (the draft of
// version 2 has labels of its own, left to the helper) on a processor that
// runs it.
bool takes_own(gnutls_cipher_algorithm_t cipher, std::uint32_t version) {
  return cipher == GNUTLS_CIPHER_AES_128_GCM && version != NGTCP2_PROTO_VER_V2_DRAFT &&
         aes_best_path() != AesPath::none;
}

// Reads the cipher back from the connection's crypto context, where the helper for GnuTLS stores
// the cipher's enum value itself in the handle, not a pointer. Until a context has been set the
// handle is null and the answer is false, so this says nothing useful before the first Handshake
// key is installed.
bool takes_own(ngtcp2_conn* conn) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  const auto cipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(ctx->aead.native_handle));
  return ctx->aead.native_handle != nullptr && takes_own(cipher, ngtcp2_conn_get_negotiated_version(conn));
}

// Gives up ownership: from here the object lives only as a tagged number, and a delete callback
// must turn it back. The tag needs an object aligned to at least two bytes, so that the low bit is
// free: address 0x5010 becomes handle 0x5011.
template <typename T>
void* handle_of(std::unique_ptr<T> own) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(own.release()) | 1);
}

// The reverse of handle_of: 0x5011 gives the object at 0x5010, while an even handle, null
// included, gives nullptr and so sends the caller to the helper. The tag does not tell the type,
// so T must be the one the handle was made from: AesGcm128 for packet keys, Aes128Block for header
// keys.
template <typename T>
T* own_of(void* handle) {
  const auto bits = reinterpret_cast<std::uintptr_t>(handle);
  return (bits & 1) ? reinterpret_cast<T*>(bits & ~std::uintptr_t{1}) : nullptr;
}

// The helper puts the "tls13 " prefix before the label itself, so callers pass the bare QUIC
// label.
int expand(std::uint8_t* dest, std::size_t len, const ngtcp2_crypto_md* md, const std::uint8_t* secret,
           std::size_t secretlen, std::string_view label) {
  return ngtcp2_crypto_hkdf_expand_label(dest, len, md, secret, secretlen,
                                         reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
}

std::span<const std::uint8_t, 16> key_of(const std::uint8_t* k) { return std::span<const std::uint8_t, 16>(k, 16); }

// What the helper's derive-and-install does for one direction of the
// Handshake or 1-RTT level, with our contexts in place of its own.
int install(ngtcp2_conn* conn, ngtcp2_crypto_level level, bool rx, const std::uint8_t* secret, std::size_t secretlen) {
  // Transport parameters, both ways, travel in the TLS extension that the
  // helper's session configuration registered: its handlers decode the
  // peer's as they arrive and encode ours, so nothing is left for the key
  // installation to hand over (the helper's own steps for that do nothing
  // with this TLS library).
  void* tls = ngtcp2_conn_get_tls_native_handle(conn);
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  // The first installation on a connection finds no context yet and fills it from the TLS session;
  // later directions and levels reuse it. It must be there before the derivation below, which
  // takes the hash from it.
  if (!ctx->aead.native_handle) {
    ngtcp2_crypto_ctx made;
    ngtcp2_crypto_ctx_tls(&made, tls);
    ngtcp2_conn_set_crypto_ctx(conn, &made);
    // The local struct ends with this block, so the pointer is taken again from the connection.
    ctx = ngtcp2_conn_get_crypto_ctx(conn);
  }
  if (ngtcp2_crypto_packet_protection_ivlen(&ctx->aead) != iv_bytes) return -1;

  PacketKeys keys;
  // Nothing has been allocated yet, so a failure up to here can return without cleaning up.
  if (derive_packet_keys(keys, true, &ctx->md, secret, secretlen) != 0) return -1;
  const std::uint8_t* iv = keys.iv.data();
  const AesPath path = aes_best_path();
  ngtcp2_crypto_aead_ctx aead_ctx{handle_of(std::make_unique<AesGcm128>(key_of(keys.key.data()), path))};
  ngtcp2_crypto_cipher_ctx hp_ctx{handle_of(std::make_unique<Aes128Block>(key_of(keys.hp.data()), path))};

  // Stays -1 for a level that neither branch handles, which then goes through the cleanup below.
  int rv = -1;
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) {
    rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn, &aead_ctx, iv, iv_bytes, &hp_ctx)
            : ngtcp2_conn_install_tx_handshake_key(conn, &aead_ctx, iv, iv_bytes, &hp_ctx);
  } else if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION) {
    // Unlike the Handshake calls, these also hand over the secret: the library keeps it and passes
    // it to update_packet_keys as the current one at a key update.
    rv = rx ? ngtcp2_conn_install_rx_key(conn, secret, secretlen, &aead_ctx, iv, iv_bytes, &hp_ctx)
            : ngtcp2_conn_install_tx_key(conn, secret, secretlen, &aead_ctx, iv, iv_bytes, &hp_ctx);
  }
  // A failed installation leaves both contexts with us. The delete callbacks serve here too, as
  // they ignore the connection and user data for our own handles.
  if (rv != 0) {
    delete_packet_key(conn, &aead_ctx, nullptr);
    delete_header_key(conn, &hp_ctx, nullptr);
    return -1;
  }
  return 0;
}

// The TLS library's secrets of one level: ours where we take them, the
// helper's derive-and-install (as its own hook would) everywhere else.
int take_secrets(gnutls_session_t session, gnutls_record_encryption_level_t tls_level, const void* rx_secret,
                 const void* tx_secret, size_t secretlen) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref->get_conn(ref);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(tls_level);
  // Asks the session for the cipher, not the connection, whose crypto context may still be empty
  // when the first secrets arrive. A session that settled on AES-256-GCM, or a level other than
  // these two, goes to the helper.
  const bool ours = (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE || level == NGTCP2_CRYPTO_LEVEL_APPLICATION) &&
                    takes_own(gnutls_cipher_get(session), ngtcp2_conn_get_negotiated_version(conn));
  const auto* rx = static_cast<const std::uint8_t*>(rx_secret);
  const auto* tx = static_cast<const std::uint8_t*>(tx_secret);
  if (!ours) {
    // A null secret means that this call brings none for that direction. The null outputs tell the
    // helper that we do not want the derived key, IV and header key back.
    if (rx && ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level, rx, secretlen) != 0)
      return -1;
    if (tx && ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level, tx, secretlen) != 0)
      return -1;
    return 0;
  }
  if (rx && install(conn, level, true, rx, secretlen) != 0) return -1;
  if (tx && install(conn, level, false, tx, secretlen) != 0) return -1;
  return 0;
}

}  // namespace

// sodium_memzero is used because a compiler may drop a plain memset on an object that is about to
// die.
PacketKeys::~PacketKeys() {
  sodium_memzero(key.data(), key.size());
  sodium_memzero(iv.data(), iv.size());
  sodium_memzero(hp.data(), hp.size());
}

// Without with_hp the header key is left as it was, which suits a key update. On failure the
// earlier fields may already be filled, so the caller must discard the whole struct.
int derive_packet_keys(PacketKeys& keys, bool with_hp, const ngtcp2_crypto_md* md, const std::uint8_t* secret,
                       std::size_t secretlen) {
  if (expand(keys.key.data(), key_bytes, md, secret, secretlen, "quic key") != 0) return -1;
  if (expand(keys.iv.data(), iv_bytes, md, secret, secretlen, "quic iv") != 0) return -1;
  if (with_hp && expand(keys.hp.data(), key_bytes, md, secret, secretlen, "quic hp") != 0) return -1;
  return 0;
}

int next_traffic_secret(std::uint8_t* dest, const ngtcp2_crypto_md* md, const std::uint8_t* secret,
                        std::size_t secretlen) {
  return expand(dest, secretlen, md, secret, secretlen, "quic ku");
}

// A session holds one secret function, so this replaces the helper's. It has to run after the
// helper configured the session, or the helper's setting would replace ours.
void use_own_packet_protection(gnutls_session_t session) {
  gnutls_handshake_set_secret_function(session, take_secrets);
}

bool own_packet_protection(ngtcp2_conn* conn) { return takes_own(conn); }

int protect_packet(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                   const uint8_t* aad, size_t aadlen) {
  if (auto* own = own_of<AesGcm128>(aead_ctx->native_handle)) {
    // The two directions fail differently: this error ends the connection's work, while the
    // decrypt error in unprotect_packet makes the library discard just that packet.
    if (noncelen != AesGcm128::nonce_bytes) return NGTCP2_ERR_CALLBACK_FAILURE;
    own->seal(dest, plaintext, plaintextlen, nonce, aad, aadlen);
    return 0;
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
}

int unprotect_packet(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                     const uint8_t* aad, size_t aadlen) {
  if (auto* own = own_of<AesGcm128>(aead_ctx->native_handle)) {
    if (noncelen != AesGcm128::nonce_bytes) return NGTCP2_ERR_DECRYPT;
    return own->open(dest, ciphertext, ciphertextlen, nonce, aad, aadlen) ? 0 : NGTCP2_ERR_DECRYPT;
  }
  return ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
}

int header_mask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                const uint8_t* sample) {
  // The library's mask buffer holds a whole sample (16 bytes).
  if (auto* own = own_of<Aes128Block>(hp_ctx->native_handle)) {
    // One AES block over the sample is the mask. QUIC uses its first five bytes: one for the flags
    // and up to four for the packet number.
    own->encrypt(dest, sample);
    return 0;
  }
  return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
}

// A key update: the next secrets of both directions ("quic ku"), and their
// keys and IVs; the header keys stay. The library keeps the old keys until
// it no longer needs them and deletes them through the callbacks below.
int update_packet_keys(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                       uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                       const uint8_t* current_rx_secret, const uint8_t* current_tx_secret, size_t secretlen,
                       void* user_data) {
  if (!takes_own(conn))
    return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                       current_rx_secret, current_tx_secret, secretlen, user_data);
  const ngtcp2_crypto_md* md = &ngtcp2_conn_get_crypto_ctx(conn)->md;
  PacketKeys rx, tx;
  // Order matters: each new secret is written first, and the keys are then derived from it, not
  // from the current one. Contexts are made only after all four steps succeed, so a failure leaves
  // none behind.
  if (next_traffic_secret(rx_secret, md, current_rx_secret, secretlen) != 0 ||
      next_traffic_secret(tx_secret, md, current_tx_secret, secretlen) != 0 ||
      derive_packet_keys(rx, false, md, rx_secret, secretlen) != 0 ||
      derive_packet_keys(tx, false, md, tx_secret, secretlen) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The IVs are copied out because rx and tx are wiped when this function returns.
  std::memcpy(rx_iv, rx.iv.data(), iv_bytes);
  std::memcpy(tx_iv, tx.iv.data(), iv_bytes);
  const AesPath path = aes_best_path();
  rx_aead_ctx->native_handle = handle_of(std::make_unique<AesGcm128>(key_of(rx.key.data()), path));
  tx_aead_ctx->native_handle = handle_of(std::make_unique<AesGcm128>(key_of(tx.key.data()), path));
  return 0;
}

void delete_packet_key(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) {
  if (auto* own = own_of<AesGcm128>(aead_ctx->native_handle)) {
    const std::unique_ptr<AesGcm128> gone(own);  // its destructor wipes the key
    // With the handle cleared, a second delete of the same context cannot free the object again.
    aead_ctx->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

void delete_header_key(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* hp_ctx, void* user_data) {
  if (auto* own = own_of<Aes128Block>(hp_ctx->native_handle)) {
    const std::unique_ptr<Aes128Block> gone(own);
    hp_ctx->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, hp_ctx, user_data);
}

}  // namespace quorvel::p2p::quic
