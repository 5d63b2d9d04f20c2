#pragma once
// The app's own update: it looks for a newer build of its system on the
// network's update service (signed by the release key for the network's
// channel), shows the build's release notes, downloads the package (its
// size and SHA-256 checked against the signed record), installs it through
// the privileged helper (or, where there is none, with administrator
// rights through pkexec and a fixed script), asks systemd to restart the
// person's own quorveld, and starts the new program in its place. A
// program replaced from outside is restarted into once nothing is open.
//
//   look      at the start once connected, then every 4 hours, or when asked
//   update    the person in the "Update Quorvel" dialog, or an admin's
//             device ("update now": the shared status becomes Looking);
//             while shells or copies run, the person is asked first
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

#include "base/file_snapshot.hpp"
#include "desktop/state/page_jobs.hpp"
#include "desktop/updates/whats_new.hpp"
#include "ip/local.hpp"
#include "mesh/control/helper_install.hpp"
#include "mesh/control/own_update.hpp"
#include "mesh/control/update_service.hpp"
#include "proto/release.hpp"

namespace quorvel::desktop {

struct AppState;
class UiContext;

inline constexpr std::size_t release_notes_limit_bytes = 262'144;
inline constexpr auto release_check_every = std::chrono::hours(4);
inline constexpr auto release_check_after_failure = std::chrono::seconds(900);
inline constexpr auto program_check_every = std::chrono::seconds(15);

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
  // The helper, which installs without asking for a password.
  mesh::HelperInstallPlaces helper = {.helper_pipe = ip::helper_pipe_path()};
};

// What a look found: a newer signed release and its notes, or nothing newer.
struct FoundRelease {
  std::optional<proto::SignedRelease> release;
  std::optional<std::string> notes;
  std::uint64_t offered_build = 0;
  std::uint64_t notes_up_to = 0;
};

// The program's file as the app last saw it: a newer one installed from
// outside (the package manager, the helper for the daemon) replaces it.
struct ProgramWatch {
  std::filesystem::path path;
  FileStamp start;
  std::optional<FileStamp> last;  // none: unknown
};

struct AppUpdate {
  std::optional<mesh::InstalledPackage> installer;
  std::filesystem::path updates_folder;
  std::uint64_t own_build = 0;
  std::vector<std::string> restart_args;  // the program, then its --state-dir when given
  bool restart_failed = false;             // the new program could not be started: no other try
  AppInstallPlaces places;
  std::optional<ProgramWatch> watch;
  std::optional<proto::SignedRelease> newest;
  std::optional<std::string> check_error, install_error;
  bool checked_once = false;
  bool asked_by_admin = false;
  bool check_asked_by_person = false;
  // The program's file was replaced and has stayed the same since.
  bool program_replaced = false;
  bool ask_pending = false;  // an update dialog is to be shown
  std::optional<std::chrono::steady_clock::time_point> next_check;
  std::chrono::steady_clock::time_point next_file_check = std::chrono::steady_clock::now() + program_check_every;
  std::optional<UiJob<FoundRelease>> check_job;
  std::shared_ptr<std::atomic<std::uint64_t>> received;
  std::optional<UiJob<std::filesystem::path>> download_job;
  // The install, or the restart into a program installed from outside.
  std::optional<UiJob<NoValue>> install_job;
  // The command that starts the new program, once the install is through.
  std::optional<std::vector<std::string>> restarted_with;
};

using SharedUpdateStatus = std::shared_ptr<mesh::OwnUpdateStatus>;

// The state of this copy: installed by the package or not.
AppUpdate app_update_for(const std::filesystem::path& state_dir, std::uint64_t own_build);

// Installs the downloaded and checked package: through the helper when it
// takes it, else with pkexec and the administrator script (the status then
// asks the person there), then asks systemd to restart the person's own
// quorveld. `watched` is this program's file as it was started: replaced
// meanwhile, the update counts as installed.
Task<Result<NoValue>> install_app_update(proto::SignedRelease release, std::filesystem::path file,
                                         AppInstallPlaces places, std::optional<ProgramFile> watched,
                                         SharedUpdateStatus status);

// Looks for the newer release (on its own target, checked) and its notes;
// notes that cannot be had are left out, never the release.
Task<Result<FoundRelease>> find_newer_release(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                                              crypto::EndpointId release_key, std::string target,
                                              std::uint64_t own_build, std::filesystem::path folder);

// Once per frame: looks when due, follows the jobs, keeps the shared status.
// `busy`: quitting would end something here, so nothing restarts by itself.
// `hidden`: the window is in the tray, and the new program starts there too.
void poll_app_update(AppUpdate& update, const SharedUpdateStatus& status, AppState& state, UiContext& ui,
                     const crypto::EndpointId& release_key, bool busy, bool hidden);
// The person's yes in the dialog: download, install, restart; a program
// already replaced from outside is restarted into instead.
void start_update_download(AppUpdate& update, const SharedUpdateStatus& status, AppState& state, UiContext& ui);
// Restarts into the program installed from outside.
void start_restart_job(AppUpdate& update, AppState& state, UiContext& ui);
// The section for this app: what its update does, "Check now".
void app_update_section(AppUpdate& update, AppState& state);
// The update dialogs ("Update Quorvel", "Open the new version"), drawn over
// whichever page shows while one is asked for; `running` names what a
// restart would end.
void show_update_dialogs(AppUpdate& update, const SharedUpdateStatus& status, AppState& state, UiContext& ui,
                         const std::optional<std::string>& running);
// "Version 0.5.0-beta (build 314)" with the "What's new" button that opens
// the notes, and the version alone in the muted colour.
void version_heading();
void version_line();
// The side panel's button: how the update goes while it runs, else "Open
// the new version" or "Update Quorvel"; empty when there is no button.
std::string new_version_button_text(const AppUpdate& update);

}  // namespace quorvel::desktop
