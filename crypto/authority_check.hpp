#pragma once
// Whether a certificate is a sound HTTPS authority of a network, and where
// the computer's system store of authorities is.
//
// A sound authority: at most 4096 bytes of one DER certificate; basic
// constraints once, CA, path length 0; name constraints, critical, once,
// permitting only "{label}.quorvel" DNS names (label of a-z, 0-9, "-") and
// excluding every IPv4 and IPv6 address; "Quorvel" in its subject; a serial
// of 16 to 20 significant bytes. Times and signature are not looked at. Such
// an authority can sign for no name outside .quorvel, so no site of the
// internet is ever trusted through it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvel::crypto {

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
Result<CheckedAuthority> check_authority_certificate(std::span<const std::uint8_t> der,
                                                     std::optional<std::span<const std::string>> domains);

// A folder of trusted authorities of one kind of Linux, and its command that
// rebuilds the store from it. The first of them that exists is the store.
struct AnchorStore {
  std::filesystem::path folder;
  std::string program;
  std::vector<std::string> args;
};
std::vector<AnchorStore> system_anchor_stores();
std::vector<std::filesystem::path> system_anchor_folders();

// A "quorvel-*.crt" file of one of the folders whose first PEM block is this
// certificate. Blocking file work; what cannot be read counts as not holding it.
bool authority_in_system_store(std::span<const std::uint8_t> der,
                                 const std::vector<std::filesystem::path>& folders = system_anchor_folders());

}  // namespace quorvel::crypto
