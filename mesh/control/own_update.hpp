#pragma once
// This app's own update status, shared by the window (which starts and
// follows the app's update), the jobs that download and install it, and the
// upgrade answers: the answering side for other admins' devices, and the
// asking side when the device asked is this very app, which never opens a
// connection to itself.
//
//   Idle / Done / Failed   resting: "update now" moves it to Looking, which
//                          the window's per-frame logic takes as the start
//   Looking .. Installing  an update is wanted or runs: left alone
//   CannotUpdate           this copy was not installed by the package

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/upgrade.hpp"

namespace quorvel::mesh {

// How a program was installed: by the system package when it lies in
// /usr/bin and the package database lists the package. Only such a copy
// updates itself, since the package manager installs its updates.
struct InstalledPackage {
  std::string target;     // "linux-x86_64"
  std::string file_name;  // "quorvel.deb"
};
std::optional<InstalledPackage> package_install_kind(const std::filesystem::path& program,
                                                     const std::filesystem::path& root = "/");

inline constexpr std::string_view not_from_installer_text = "This copy did not come from a Quorvel installer.";
inline constexpr std::string_view updates_itself_in_settings_text =
    "this installation updates itself under Settings, Version";

class OwnUpdateStatus {
 public:
  // None: this installation keeps no update status (it updates itself
  // another way); "update now" of it is refused.
  explicit OwnUpdateStatus(std::optional<proto::UpdateState> initial, std::string version, std::uint64_t build)
      : status_(std::move(initial)), version_(std::move(version)), build_(build) {}

  std::optional<proto::UpdateState> status() const;
  void set(proto::UpdateState state);
  // A resting status becomes Looking; false (and nothing changes) otherwise.
  bool clear_finished();
  // The answer to `now` (update now) or a status question, as a connection
  // would carry it; with `now` the status is cleared first.
  // `started` (when given) tells whether this very answer started it.
  Result<proto::UpgradeAnswer> answer(bool now, bool* started = nullptr);

  const std::string& version() const { return version_; }
  std::uint64_t build() const { return build_; }

 private:
  mutable std::mutex mutex_;
  std::optional<proto::UpdateState> status_;
  std::string version_;
  std::uint64_t build_;
};

// Idle, Done and Failed: no update is wanted or running.
bool resting_update_state(const proto::UpdateState& state);

}  // namespace quorvel::mesh
