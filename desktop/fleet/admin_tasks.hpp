#pragma once
// The standing work of an admin's app while it is linked to its network: it
// turns signed rules on by itself for a network that this device has just
// made, takes the post-quantum keys that devices announced into the signed
// rules, keeps this device's HTTPS authority and signs the certificates that
// machines ask for. On any other device each pass finds nothing to do. The
// loop never ends by itself and no failure stops it: it is dropped with the
// connection it belongs to, and the next connection starts a fresh one.
//
// The new-network check asks, on quorvel/control/4, for the network's signed
// rules, then ListDevices, ListUsers and ListKeys, and stops at the first
// answer that says no: a new network has this device as its only member (a
// person's device, an admin, active), people made within the hour and no
// join keys.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/stream.hpp"
#include "desktop/ui/ui_context.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::desktop {

// A pass that signed something looks again soon: a machine that just got
// its certificate often has a second name waiting.
inline constexpr auto authority_after_signing = std::chrono::seconds(60);
inline constexpr auto authority_after_nothing = std::chrono::seconds(300);
// The loop wakes at the latest this often, and at once when the keeper changes.
inline constexpr auto admin_tasks_wake = std::chrono::seconds(60);

// When the next authority pass is due after one that ended at `now`: none
// (at the next wake) after a failure, else sooner when it signed.
std::optional<std::chrono::steady_clock::time_point> next_authority_pass(
    std::chrono::steady_clock::time_point now, std::optional<std::size_t> signed_count,
    std::optional<std::chrono::steady_clock::time_point> due);

// Whether a device of the rules announced a post-quantum key that the rules
// do not bind yet. Rules with a table of keys that holds this device: an
// announced key of a listed device without one. Rules without the table:
// whether the network wants post-quantum keys at all.
bool announced_keys_missing(mesh::rules::Keeper& keeper, const mesh::rules::CheckedRules& rules,
                            const mesh::rules::Bytes32& me);

// Makes a new signed version when this device signs the rules and it has
// something to take in: its own entry's time, waiting claims, or announced
// keys that are missing. Nothing to do is a success.
Task<Result<void>> record_announced_keys(const mesh::RulesClient& client, const mesh::rules::Bytes32& network,
                                         mesh::rules::Keeper& keeper);

inline constexpr std::uint64_t new_people_ms = 3'600'000;

// The three tests of the control plane's lists.
bool only_this_device(std::span<const proto::Device> devices, const proto::EndpointId& me);
bool people_are_new(std::span<const proto::User> users, std::uint64_t now_ms);

// Whether the network is one that this device has just made and whose
// rules nobody signed yet.
Task<Result<bool>> network_is_new(const mesh::RulesClient& client, const mesh::rules::Bytes32& network);

// `new_network`, when given, asks for the new-network check; it turns true
// once this loop turned signed rules on. The rules it signs then have no
// recovery code, so it calls `ask_recovery_code` too, for the window to ask
// the person for the network's first one.
Task<void> run_admin_tasks(mesh::RulesClient client, mesh::rules::Bytes32 network, std::filesystem::path state_dir,
                           std::shared_ptr<mesh::rules::Keeper> keeper, std::shared_ptr<Repainter> repaint,
                           std::shared_ptr<std::atomic<bool>> new_network,
                           std::function<void()> ask_recovery_code = {});

}  // namespace quorvel::desktop
