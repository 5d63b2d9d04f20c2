#pragma once
// The one place in a process where trust in a network's rules lives: per
// pair of this device and a network, the newest chain of versions this device
// verified, the version it expects while it holds none, its own pending
// claim, and what the control plane last said about waiting devices and
// announced post-quantum keys. It survives restarts in `signed_rules`:
//
//   signed_rules   network(32) name asked?{number head(32)} headers[] document
//                  directory claims[] own_claim?{place proof} seals[]
//
// Locks are short blocking mutexes, file work included. Order: the registry
// lock before a keeper's locks; a keeper's state lock before its directory
// lock. Shared lists and the rules are replaced whole, never changed in
// place, so a reader clones the pointer and works on a snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/watch.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::string_view signed_rules_file = "signed_rules";
inline constexpr std::string_view keeper_log_target = "quorvel_mesh::trust::keeper";

struct Asked {
  std::uint64_t number = 0;
  Bytes32 head{};
  QV_RECORD(Asked, number, head)
};

struct OwnClaim {
  Place place = Place::Machine;
  proto::ClaimProof proof;
  QV_RECORD(OwnClaim, place, proof)
};

// The file's record after the network id.
struct SavedRules {
  std::string name;
  std::optional<Asked> asked;
  std::vector<proto::SignedHeader> headers;
  ByteString document;
  ByteString directory;
  std::vector<proto::Claim> claims;
  std::optional<OwnClaim> own_claim;
  std::vector<proto::Seal> seals;
  QV_RECORD(SavedRules, name, asked, headers, document, directory, claims, own_claim, seals)
};

struct KeeperState {
  std::optional<Asked> asked;
  std::string name;
  std::optional<std::string> load_error;
  std::optional<std::string> sync_error;
  std::optional<OwnClaim> own_claim;
  std::shared_ptr<const std::vector<proto::Waiting>> waiting = std::make_shared<std::vector<proto::Waiting>>();
  std::shared_ptr<const std::vector<std::pair<Bytes32, std::uint64_t>>> checked =
      std::make_shared<std::vector<std::pair<Bytes32, std::uint64_t>>>();
  std::shared_ptr<const std::vector<proto::Binding>> bindings = std::make_shared<std::vector<proto::Binding>>();
  std::shared_ptr<const CheckedRules> rules;
  bool saved = false;
  bool sealing = false;
  // The device left the network (forget_saved_rules): until it joins again
  // (keeper_join), work begun before leaving brings no rules back.
  bool left = false;
};

class Keeper {
 public:
  explicit Keeper(const Bytes32& network) : network(network) {}

  // Raised by one on every change that pages and tasks should see.
  Watch<std::uint64_t> changes{0};
  const Bytes32 network;

  std::mutex state_mutex;
  KeeperState state;
  std::mutex dir_mutex;
  std::optional<std::filesystem::path> dir;
  std::mutex checks_mutex;
  std::map<Bytes32, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> device_checks;
  // Why the last failed check of each device failed, for the pages.
  std::map<Bytes32, std::string> check_failures;
  // Whether this process's rules follower and the control plane agree on
  // the rules kept here: only then is the keeper current as it stands.
  std::atomic<bool> in_step{false};

  void raise_changes() {
    changes.modify([](std::uint64_t& n) { ++n; });
  }
};

std::shared_ptr<Keeper> shared_keeper(const Bytes32& device, const Bytes32& network,
                                      const std::optional<std::filesystem::path>& dir);

std::shared_ptr<const CheckedRules> keeper_rules(Keeper& keeper);
bool keeper_has_rules(Keeper& keeper);
// Whether the keeper's newest verified rules list the device: a member of
// their document, or a device that their claims admit now.
bool keeper_lists_device(Keeper& keeper, const Bytes32& device);
std::shared_ptr<const std::vector<proto::Waiting>> keeper_waiting(Keeper& keeper);
std::shared_ptr<const std::vector<proto::Binding>> keeper_announced_pq_keys(Keeper& keeper);
std::optional<Bytes32> recorded_pq_key(const Bytes32& device, const Bytes32& peer);

// The caller holds the state lock and passes the state it guards.
Result<void> keeper_save(Keeper& keeper, KeeperState& state);

struct KeeperSnapshot {
  KeeperState state;
  std::optional<ByteString> file;
};
void restore_keeper(Keeper& keeper, KeeperSnapshot snapshot);
void forget_saved_rules(const std::filesystem::path& dir);
// Saves the post-quantum-only routing flag of the rules in force
// (save_pq_only_flag, mesh/membership.hpp).
void keeper_sync_own_routes(Keeper& keeper);

ByteString encode_saved_rules(const Bytes32& network, const SavedRules& saved);
Result<SavedRules> decode_saved_rules(const Bytes32& network, std::span<const std::uint8_t> bytes,
                                      const std::filesystem::path& path);

// Versions from the control plane and of this device's own making.
Result<bool> keeper_accept_versions(Keeper& keeper, const proto::TrustState& received);
Result<bool> keeper_apply_own_version(Keeper& keeper, const RulesVersions& versions);
Result<bool> keeper_apply_proposed_version(Keeper& keeper, const NextVersion& version);
// Versions another device offers: newer ones are taken when they verify; one
// signed with the recovery code is refused (only the control plane brings it).
Result<bool> keeper_accept_offered_versions(Keeper& keeper, const RulesVersions& versions);
Result<void> keeper_check_first_header(Keeper& keeper, const proto::SignedHeader& header);
void keeper_set_status(Keeper& keeper, std::optional<std::string> status);

// Joining, resetting, the own claim and the device checks.
Result<KeeperSnapshot> keeper_join(Keeper& keeper, const std::string& name,
                                   const std::optional<proto::TicketTrust>& ticket,
                                   const std::optional<OwnClaim>& claim);
void keeper_reset(Keeper& keeper);
std::optional<OwnClaim> keeper_own_admission(Keeper& keeper, const Bytes32& device);
bool keeper_should_check_device(Keeper& keeper, const Bytes32& device);
void keeper_forget_device_check(Keeper& keeper, const Bytes32& device);
// The reason of the device's failed check, replacing an earlier one; and
// the one recorded last, if any.
void keeper_note_check_failure(Keeper& keeper, const Bytes32& device, std::string reason);
std::optional<std::string> keeper_check_failure(Keeper& keeper, const Bytes32& device);

// Unix milliseconds, 0 before 1970.
std::uint64_t unix_now_ms();

}  // namespace quorvel::mesh::rules
