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

// The script that installs an update, run as root with the package's path
// as $1 and its SHA-256 as $2: a private copy, checked again, installed by
// apt-get.
inline constexpr std::string_view package_install_script =
    "set -e\n"
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "export DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1\n"
    "d=$(mktemp -d)\n"
    "trap 'rm -rf \"$d\"' EXIT\n"
    "cp \"$1\" \"$d/quorvel.deb\"\n"
    "echo \"$2  $d/quorvel.deb\" | sha256sum -c - >&2\n"
    "apt-get install -y \"$d/quorvel.deb\" >&2";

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
