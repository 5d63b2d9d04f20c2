#pragma once
// The app's own update: it looks for a newer build of its system on the
// network's update service (signed by the release key for the network's
// channel), shows the build's release notes, downloads the package (its
// size and SHA-256 checked against the signed record), installs it with
// administrator rights through pkexec and a fixed script, asks systemd to
// restart the person's own quorveld, and starts the new program in its place.
//
//   look      at the start once connected, then every 4 hours, or when asked
//   update    the person in the "Update Quorvel" dialog, or an admin's
//             device ("update now": the shared status becomes Looking)
//   refused   a release for another system or without valid signatures;
//             a damaged download. Nothing is installed then.
//
// Only a copy the package installed (/usr/bin, listed by the package
// database) updates itself; any other copy is never replaced.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/page_jobs.hpp"
#include "mesh/control/own_update.hpp"
#include "mesh/control/update_service.hpp"
#include "proto/release.hpp"

namespace quorvel::desktop {

struct AppState;
class UiContext;

inline constexpr std::size_t release_notes_limit_bytes = 262'144;
inline constexpr auto release_check_every = std::chrono::hours(4);
inline constexpr auto release_check_after_failure = std::chrono::seconds(900);

// The administrator script that pkexec runs with the package as $1 and its
// SHA-256 as $2.
inline constexpr std::string_view admin_install_script = mesh::package_install_script;

// Waits (at most 10 s) until the old process has gone, then runs the new program.
inline constexpr std::string_view restart_script =
    "pid=$1; shift; n=0\n"
    "        while [ $n -lt 50 ] && kill -0 \"$pid\" 2> /dev/null; do sleep 0.2; n=$((n + 1)); done\n"
    "        exec \"$@\"";

// Where the install finds its programs; a test's app is given stand-ins.
struct AppInstallPlaces {
  std::string pkexec = "pkexec";
  std::string systemctl = "systemctl";
  std::string shell = "/bin/sh";
};

// What a look found: a newer signed release and its notes, or nothing newer.
struct FoundRelease {
  std::optional<proto::SignedRelease> release;
  std::optional<std::string> notes;
};

struct AppUpdate {
  std::optional<mesh::InstalledPackage> installer;
  std::filesystem::path updates_folder;
  std::uint64_t own_build = 0;
  std::vector<std::string> restart_args;  // the program, then its --state-dir when given
  bool restart_failed = false;             // the new program could not be started: no other try
  AppInstallPlaces places;
  std::optional<proto::SignedRelease> newest;
  std::optional<std::string> notes;
  std::optional<std::string> check_error, install_error;
  bool checked_once = false;
  bool asked_by_admin = false;
  bool dialog = false;  // the "Update Quorvel" dialog is open
  std::optional<std::chrono::steady_clock::time_point> next_check;
  std::optional<UiJob<FoundRelease>> check_job;
  std::shared_ptr<std::atomic<std::uint64_t>> received;
  std::optional<UiJob<std::filesystem::path>> download_job;
  std::optional<UiJob<NoValue>> install_job;
  // The command that starts the new program, once the install is through.
  std::optional<std::vector<std::string>> restarted_with;
};

// The state of this copy: installed by the package or not.
AppUpdate app_update_for(const std::filesystem::path& state_dir, std::uint64_t own_build);

// Looks for the newer release (on its own target, checked) and its notes.
Task<Result<FoundRelease>> find_newer_release(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                                              crypto::EndpointId release_key, std::string target,
                                              std::uint64_t own_build, std::filesystem::path folder);

// Once per frame: looks when due, follows the jobs, keeps the shared status.
// `hidden`: the window is in the tray, and the new program starts there too.
void poll_app_update(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui,
                     const crypto::EndpointId& release_key, bool hidden);
// The person's yes in the dialog: download, install, restart.
void start_app_update(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui);
// The section on the Updates page for this app.
void app_update_section(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui);
// The "Update Quorvel" dialog, drawn over whichever page shows while it is
// asked for.
void app_update_dialog(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui);
// The side panel's button: how the update goes while it runs, else "Update
// Quorvel" when a newer version is known; empty when there is no button.
std::string new_version_button_text(const AppUpdate& update, const mesh::OwnUpdateStatus& status);

}  // namespace quorvel::desktop
