#pragma once
// The commands about this machine's identity and who may reach it: `id`,
// `leave` and `trust`.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace quorvel::daemon {

// The endpoint id on standard output (the device key made on first use);
// for a member also its private name and addresses on standard error.
Result<void> id_command(const std::filesystem::path& state_dir);

// Forgets the membership and what the network said; keeps the device key,
// trusted_peers, the audit log and the machine's own offers.
Result<void> leave_command(const std::filesystem::path& state_dir);

// With an endpoint id: adds it to trusted_peers. Without: who decides about
// this machine, or with `reset` forgets the signed rules.
Result<void> trust_command(const std::filesystem::path& state_dir, const std::optional<std::string>& endpoint,
                           bool reset);

}  // namespace quorvel::daemon
