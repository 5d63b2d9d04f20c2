#pragma once
// What a connection's TLS handshake settled on, in the TLS library's own
// names ("X25519", "AES-128-GCM"), for people who want to know what
// protects a connection rather than what it might have used.

#include <string>

namespace quorvel::p2p {

struct TlsParameters {
  std::string group;
  std::string cipher;
  bool operator==(const TlsParameters&) const = default;
};

}  // namespace quorvel::p2p
