#pragma once
// The membership file `control.toml` in a program's state folder: which
// network this device belongs to and how to reach its control plane.
//
//   control = "<64 hex digits>"          network = "..."       name = "..."
//   relays = ["https://r.example/#key"]  fallback = [...]      (written only when not empty)
//   own_routes = true                    (written only when true)
//   [control_addrs]
//   relays = [...]                       direct = ["1.2.3.4:5"]
//
// The file is replaced whole through "control.toml.tmp" and a rename, so a
// reader sees the old file or the new one. There is no lock: of two writers
// at the same time one record stays.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/toml_records.hpp"

namespace quorvel::mesh {

using Membership = proto::Membership;

inline constexpr std::string_view membership_file_name = "control.toml";
inline constexpr std::string_view own_routes_not_saved =
    "could not save whether the network uses only its own relays: ";

std::filesystem::path membership_path(const std::filesystem::path& state_dir);

// No membership when the file's metadata cannot be read. Errors: "reading
// {path}: ...", "parsing {path}: ...".
Result<std::optional<Membership>> load_membership(const std::filesystem::path& state_dir);

// The file's text.
std::string membership_toml(const Membership& membership);

// Replaces the file (mode 0600; the folder is made with 0700 when missing).
Result<void> save_membership(const Membership& membership, const std::filesystem::path& state_dir);

// The id under which a member keeps its network's signed rules: the
// network's id when the control plane names the network by it (64 hex
// digits), else `otherwise`.
proto::EndpointId rules_network_id(std::string_view network, const proto::EndpointId& otherwise);

// Removes the file (one that is not there is fine); the process then knows
// nothing of post-quantum-only routing any more.
Result<void> remove_membership(const std::filesystem::path& state_dir);

// Sets `own_routes` in an existing membership; nothing happens without one
// or when it already holds the value.
Result<void> store_own_routes(const std::filesystem::path& state_dir, bool own_routes);

// Replaces the relay lists of an existing membership when they differ; true
// when the file was saved with new lists (nothing happens without one).
Result<bool> save_membership_relays(const std::filesystem::path& state_dir, const std::vector<std::string>& relays,
                                    const std::vector<std::string>& fallback);

// Records post-quantum-only routing for the process and, with a state
// folder, in its membership. A failure to save is logged (warn), not given.
void save_pq_only_flag(bool on, const std::optional<std::filesystem::path>& state_dir);

}  // namespace quorvel::mesh
