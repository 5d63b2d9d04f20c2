#pragma once
// The HTTPS authority of an admin's device and its signing pass. Each
// admin's app keeps an authority of its own for the network: the private key
// only in `https-authority.key` of its state folder, the certificate in the
// signed rules' HTTPS `authorities`, under the device's id, so that every
// member learns whom to trust.
//
// A new key is written to "https-authority.key.new" (mode 0600, synced) and
// moved over the key file only once the rules took its certificate: a key
// file never belongs to a certificate that the rules do not hold, except
// when the program stops between the two steps, and then the next call
// finds that the key does not match and makes another authority.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/https/certificates.hpp"

namespace quorvel::mesh::https {

inline constexpr std::string_view authority_key_file = "https-authority.key";
// The state folder's HTTPS folder, and in it the choice that this computer
// trusts the network's authorities (through the running agent only, and
// quorvel-net holds a caller's authorities only while it is connected).
inline constexpr std::string_view https_folder = "https";
inline constexpr std::string_view trust_choice_file = "trust";
inline constexpr std::string_view new_key_suffix = ".new";
inline constexpr std::string_view needs_signed_rules =
    "HTTPS needs signed rules, so that only an admin's device can make a certificate: an admin turns them on in the "
    "app, with Turn on signed rules under Network, Who decides";

// What one signing pass did.
struct HttpsSigning {
  // (machine name, the names of its certificates, wish after wish).
  std::vector<std::pair<std::string, std::vector<std::string>>> signed_names;
  // (machine name, why its ask was not signed, or which names another machine holds).
  std::vector<std::pair<std::string, std::string>> problems;
  bool operator==(const HttpsSigning&) const = default;
};

// This device's authority: the one on disk while its key matches the
// recorded certificate, which still covers the network's names and is a
// sound authority; else (or with `make_new`) a new one, recorded in the
// rules through the edit road. None while HTTPS is off in the rules.
Task<Result<std::optional<NetworkAuthority>>> make_https_authority(const RulesClient& client,
                                                                   const rules::Bytes32& network,
                                                                   const std::filesystem::path& state_dir,
                                                                   bool make_new);

// Signs every waiting ask that passes its review, making the authority first
// when there is work. Does nothing for a device that does not sign the rules.
Task<Result<HttpsSigning>> ensure_https_authority(const RulesClient& client, const rules::Bytes32& network,
                                                  const std::filesystem::path& state_dir);

// The certificate permits every one of `names` and has not ended at `now_ms`.
bool certificate_covers(const Result<CertificateFacts>& facts, std::span<const std::string> names,
                        std::uint64_t now_ms);


}  // namespace quorvel::mesh::https
