#pragma once
// QUIC packet and header protection for the Handshake and 1-RTT keys by our
// own AES-128-GCM (p2p/aes_gcm.hpp). Internal to p2p/: only quic.cpp uses it.
//
// The TLS library hands each level's secrets to a hook of ours in place of
// the QUIC library helper's: when the handshake settled on AES-128-GCM and
// the processor runs our code, the hook derives the packet key, IV and
// header key itself and installs contexts of its own; otherwise, and for the
// Initial keys made from the connection id, everything stays with the
// helper. The callbacks below take the connection's place of the helper's:
// they serve our contexts and pass every other to the helper.
//
// Our contexts are told apart by their handle alone (the delete callbacks
// get nothing else): the handle is our object's address with the low bit
// set, which no allocation of the TLS library ever has.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::p2p::quic {

// The packet key, IV and header key of a traffic secret by QUIC version 1's
// labels, wiped when they go.
struct PacketKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> hp{};
  ~PacketKeys();
};
int derive_packet_keys(PacketKeys& keys, bool with_hp, const ngtcp2_crypto_md* md, const std::uint8_t* secret,
                       std::size_t secretlen);
// The secret of the next key phase ("quic ku"), as long as the current one.
int next_traffic_secret(std::uint8_t* dest, const ngtcp2_crypto_md* md, const std::uint8_t* secret,
                        std::size_t secretlen);

// Puts our secret hook on a session the helper has configured.
void use_own_packet_protection(gnutls_session_t session);

int protect_packet(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                   const uint8_t* aad, size_t aadlen);
int unprotect_packet(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                     const uint8_t* aad, size_t aadlen);
int header_mask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                const uint8_t* sample);
int update_packet_keys(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                       uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                       const uint8_t* current_rx_secret, const uint8_t* current_tx_secret, size_t secretlen,
                       void* user_data);
void delete_packet_key(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data);
void delete_header_key(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* hp_ctx, void* user_data);

// Whether the connection's Handshake and 1-RTT packets go through our code.
bool own_packet_protection(ngtcp2_conn* conn);

}  // namespace quorvel::p2p::quic
