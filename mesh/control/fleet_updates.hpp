#pragma once
// Updates across a network, for an admin's app: which version each computer
// runs beside the newest release of the network's channel for its system,
// and asking computers to update themselves now.
//
//   admin app -> device    quorvel/upgrade/1: one UpgradeQuestion, one UpgradeAnswer
//   admin app -> control   quorvel/control/4: ListDevices, and Note before "update now"
//   admin app -> control   quorvel/update/1: the newest release of a platform
//
// Every device of one round is asked at once; the round waits for all.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/control/own_update.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/member.hpp"
#include "proto/upgrade.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view upgrade_protocol = "quorvel/upgrade/1";
inline constexpr Duration upgrade_status_limit = std::chrono::seconds(5);
inline constexpr Duration upgrade_now_limit = std::chrono::seconds(15);
inline constexpr Duration release_cache_fresh = std::chrono::seconds(60);
// Devices asked at once; the others wait for a place.
inline constexpr std::size_t ask_permits = 16;
inline constexpr std::array<std::string_view, 3> fleet_platforms{"windows-x86_64", "macos", "linux-x86_64"};

// "windows-x86_64" (windows on x86_64), "macos" (any architecture),
// "linux-x86_64" (linux on x86_64); nothing for any other system.
std::optional<std::string_view> platform_of(const proto::Device& device);
std::string device_hex_id(const proto::Device& device);
// A device's version as the Updates page shows it: "{} (build {})" when it
// told its build and its version text does not name that build already.
std::string version_shown(const std::string& version, std::uint64_t build);

// The network's computers: active devices, without the companions (clients
// whose host name ends in "-network" or "-cli", and clients that are offline
// and were never seen); with `wanted`, only devices whose hexadecimal id is in it.
std::vector<proto::Device> computer_list(std::span<const proto::Device> devices,
                                         const std::optional<std::vector<std::string>>& wanted);

// What one device answered, or why it did not.
using UpgradeOutcome = Result<proto::UpgradeAnswer>;

// A device that closed the connection with 403: it takes no updates from us.
inline constexpr std::string_view takes_no_updates_text = "it does not take updates from this device";

// Asks one device what it runs (now false, 5 s) or to update itself now
// (now true: a Note to the control plane first, then 15 s); "it does not
// answer" when the time runs out. When the device is this very app (`own`
// given and the ids equal), its own status answers without a connection.
Task<UpgradeOutcome> ask_device_upgrade(const RulesClient& client, proto::Device device, bool now,
                                        std::shared_ptr<OwnUpdateStatus> own = nullptr);
// Asks every device at once; the outcomes by hexadecimal id.
Task<std::map<std::string, UpgradeOutcome>> ask_devices(const RulesClient& client, std::vector<proto::Device> devices,
                                                        bool now, std::shared_ptr<OwnUpdateStatus> own = nullptr);

// The newest release of a platform's channel: its version text, and its
// build number, by which releases are compared.
struct NewestRelease {
  std::string version;
  std::uint64_t build = 0;
  bool operator==(const NewestRelease&) const = default;
};

// The newest release of each platform, learned within the last minute;
// shared by every job of one control-plane client.
class ReleaseCache {
 public:
  explicit ReleaseCache(Clock& clock = real_clock()) : clock_(&clock) {}
  // Some(release or none) while fresh.
  std::optional<std::optional<NewestRelease>> fresh(std::string_view platform) const;
  void store(std::string_view platform, std::optional<NewestRelease> release);

 private:
  struct Entry {
    std::optional<NewestRelease> release;
    SteadyTime at{};
  };
  Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

struct VersionRow {
  std::string id;  // hexadecimal
  std::string name;
  std::string version;  // "{} (build {})" when the device told its build
  std::optional<std::string> newest;  // the newest release's version, "{} (build {})"
  bool online = false;
  // The device's build (as it told it, else as its version text says) is
  // below the newest release's; an unknown build has nothing to update.
  bool has_update = false;
  // What the device reported of its own update, or why it did not answer.
  std::optional<proto::UpdateState> state;
  std::optional<std::string> problem;
  bool is_app = false;  // a person's app rather than a machine
  std::string os;
  bool this_device = false;
  bool operator==(const VersionRow&) const = default;
};

// A device's row before anything is asked of it: its id in hexadecimal and
// what the network lists of it; the update fields empty.
VersionRow update_row(const proto::Device& device);

struct VersionOverview {
  std::vector<VersionRow> rows;
  // The last failure to learn a platform's newest release, with its causes.
  std::optional<std::string> release_failure;
};

// Where the devices of a network come from: by default the control plane's
// plain list; a caller that keeps the signed rules gives the list seen
// through them.
using DeviceSource = std::function<Task<Result<std::vector<proto::Device>>>()>;

Task<Result<VersionOverview>> newest_releases(const RulesClient& client, ReleaseCache& cache,
                                              crypto::EndpointId release_key,
                                              std::optional<std::vector<std::string>> ids,
                                              std::shared_ptr<OwnUpdateStatus> own = nullptr,
                                              DeviceSource source = {});

struct UpdateNowReport {
  std::string summary;
  std::vector<std::string> problems;  // sorted
};

Task<Result<UpdateNowReport>> update_devices_now(const RulesClient& client, std::vector<std::string> ids,
                                                 std::shared_ptr<OwnUpdateStatus> own = nullptr,
                                                 DeviceSource source = {});

}  // namespace quorvel::mesh
