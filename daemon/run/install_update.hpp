#pragma once
// Installing a downloaded and checked release.
//
//   the helper    quorvel-net's helper service on /run/quorvel-helper/pipe,
//                 one attempt a connection: InstallUpdate(signed release);
//                 SendFile -> the package's bytes, unframed; InstallerStarted;
//                 Done. "another update is being installed" is waited out
//                 (every 3 s, at most 900 s from the start); "this computer
//                 already has this version or a newer one" counts as installed
//                 after such a wait, or when this program's file was replaced.
//   its refusal   any other refusal before the installer started, and "already
//                 newer" without a wait or a replaced file, leave the install
//                 to the road without the helper.
//   no helper     a daemon running as root under systemd installs the package
//                 itself: systemd-run runs the fixed script below (a private
//                 copy, sha256sum -c, apt-get install). Anyone else cannot.
//   installed     a per-user daemon asks systemd to restart it; a root daemon
//                 is restarted by the package.
// When the helper's connection breaks after the installer started, the
// install counts as done if this program's file was replaced meanwhile.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/file_snapshot.hpp"
#include "base/stream.hpp"
#include "mesh/control/helper_install.hpp"
#include "mesh/control/own_update.hpp"
#include "proto/release.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view no_right_to_install_text =
    "Quorvel has no right to install something on this computer yet. Update it there once; an administrator has to "
    "allow that. After that it works from here.";

// The script systemd-run runs with the package's path and its SHA-256.
inline constexpr std::string_view install_script = mesh::package_install_script;

// Where the install finds the helper and systemd, and how long it waits.
struct InstallPlaces : mesh::HelperInstallPlaces {
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  std::filesystem::path systemd_dir = "/run/systemd/system";  // there when systemd runs
  std::string systemctl = "systemctl";
  bool root = false;  // the daemon's effective user is root
};
// The places of this machine, for a daemon of this effective user.
InstallPlaces this_machine_install_places();

// The release, its downloaded file and this program's file at start.
Task<Result<void>> install_update_via_helper(const proto::SignedRelease& release, const std::filesystem::path& file,
                                             const std::optional<ProgramFile>& program, const InstallPlaces& places);

}  // namespace quorvel::daemon
