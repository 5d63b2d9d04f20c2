#pragma once
// Whether a certificate is a sound HTTPS authority of a network, and whether
// this computer's system store of authorities holds one.
//
// A sound authority: at most 4096 bytes of one DER certificate; basic
// constraints once, CA, path length 0; name constraints, critical, once,
// permitting only "{label}.quorvel" DNS names (label of a-z, 0-9, "-") and
// excluding every IPv4 and IPv6 address; "Quorvel" in its subject; a serial
// of 16 to 20 significant bytes. Times and signature are not looked at.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mesh/https/certificates.hpp"

namespace quorvel::mesh::https {

inline constexpr std::size_t max_authority_bytes = 4096;

struct CheckedAuthority {
  // Lower-case hex of the significant bytes.
  std::string serial;
  // SHA-1 of the whole certificate, lower-case hex.
  std::string thumbprint;
  // The permitted DNS names, in order.
  std::vector<std::string> names;
};

// With `domains`, every permitted name must be one of them.
Result<CheckedAuthority> check_authority_certificate(Der der,
                                                     std::optional<std::span<const std::string>> domains);

// Where the system's anchors are looked for, in this order.
std::vector<std::filesystem::path> system_anchor_folders();
// A "quorvel-*.crt" file of one of the folders whose first PEM block is this
// certificate. Blocking file work; what cannot be read counts as not holding it.
bool authorities_in_system_store(Der der, const std::vector<std::filesystem::path>& folders = system_anchor_folders());

}  // namespace quorvel::mesh::https
