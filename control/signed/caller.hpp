#pragma once
// Who is asking, and what the signed rules let them do: the caller's device
// record with its status, access under the signed rules, signer devices and
// admins' devices by the rules, the proofs of the recovery code that count
// for ten minutes, and the versions shown that could not be kept.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "control/server/control_server.hpp"
#include "control/signed/refusal.hpp"
#include "control/store/devices.hpp"
#include "control/store/trust.hpp"

namespace quorvel::signed_rules {

using proto::Bytes32;
using server::ControlServer;

inline constexpr std::string_view trust_log_target = "quorvel_control::trust";
inline constexpr std::chrono::seconds recovery_proof_life{600};

const Logger& trust_log();

enum class Status { Active, Waiting, Expired };

struct Caller {
  Bytes32 id{};
  std::string name;
  std::string network;
  std::string network_name;
  std::optional<std::string> email;
  // A person's device (an app), not a machine.
  bool person = false;
  bool admin = false;
  Status status = Status::Active;
  std::optional<std::uint16_t> host;
  proto::DeviceInfo info;
};

// The caller as its device's stored record makes it.
Caller caller_from(const store::StoredDevice& stored, std::uint64_t now_ms);
// NotEnrolled "this device is not enrolled; join with a key first" for an
// unknown id; the caller takes the store.
Refusable<Caller> caller_record(store::LockedStore& store, const Bytes32& id, std::uint64_t now_ms);
Refusable<Caller> caller_device(const ControlServer& server, const Bytes32& id);

// The caller holds the store.
Refusable<void> check_rules_access(store::LockedStore& store, const Caller& caller, const store::Known& known);
// Locks the store itself.
bool is_signing_device(const ControlServer& server, const Caller& caller);
bool is_admin_by_rules(const store::Known& known, const Caller& caller);
bool in_signers(const store::Known& known, const Bytes32& id);

// What the service remembers between requests, in the server's state.
struct TrustMemory {
  struct Proof {
    Bytes32 key{};
    SteadyTime at{};
  };
  std::mutex recovering_mutex;
  std::map<Bytes32, Proof> recovering;
  struct Lost {
    std::uint64_t number = 0;
    Bytes32 hash{};
  };
  std::mutex lost_mutex;
  // (network, signed with the recovery code) -> the newest version shown.
  std::map<std::pair<std::string, bool>, Lost> lost;
};

std::shared_ptr<TrustMemory> trust_memory(const ControlServer& server);
// The recovery key the device proved within the last 600 seconds.
std::optional<Bytes32> recovering_key(const ControlServer& server, const Bytes32& device);
void forget_recovering(const ControlServer& server, const Bytes32& device);

// One audit record of the control plane for the network; a failure is only
// logged. Takes the store itself.
void record_audit(const ControlServer& server, std::string_view network, const Bytes32& acting, std::string_view text);

}  // namespace quorvel::signed_rules
