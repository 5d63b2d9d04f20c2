#pragma once
// The task that keeps the machine's HTTPS certificate: on every pass it
// checks machine.crt against the names the signed rules give the machine,
// installs a fitting certificate the network already holds for it (Mine),
// and otherwise leaves one signed ask (Ask) on quorvel/https/1 that an
// admin's device signs when its app runs. Passes come every 10 minutes,
// every minute while an ask is open, and at once (but at least 10 seconds
// apart) when the signed rules change.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::daemon::https {

inline constexpr std::string_view no_authority_yet =
    "no admin's device has made an authority yet; one does when its app runs";

// What one pass found; logged when it changes.
struct CertificateStatus {
  std::optional<std::uint64_t> until_ms;
  std::vector<std::string> names;
  std::vector<std::string> certificate_names;
  std::optional<std::filesystem::path> certificate;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> behind;
  std::optional<std::string> problem;
  bool on = false;
  bool valid = false;
  bool asked = false;
  bool operator==(const CertificateStatus&) const = default;
};

// One pass; the status, or the error that ended it.
Task<Result<CertificateStatus>> certificate_pass(const std::filesystem::path& state_dir, mesh::rules::Keeper& keeper,
                                                 const mesh::RulesClient& client);

// Never ends; the daemon cancels it.
Task<void> obtain_machine_certificate(std::filesystem::path state_dir, std::shared_ptr<mesh::rules::Keeper> keeper,
                                      mesh::RulesClient client);

}  // namespace quorvel::daemon::https
