#pragma once
// The Updates page's state: the last survey of the network's machines and
// apps (their versions, the newest release for each and what each said of
// its own update), the network's update channel, and the rollout that the
// admin started. Kept for the life of the app; the jobs go on while the
// page is not shown and their outcomes are taken when it is again.
//
//   survey      every device is asked its version (the page opens, "Look
//               again"); while a rollout runs, only the devices of it are
//               asked again, every second while one downloads, else every 3
//   update      "update now" to the chosen devices, after the dialog
//   channel     read when the page opens; changed from the combo box

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/state/page_jobs.hpp"
#include "desktop/updates/app_update.hpp"
#include "desktop/updates/upgrade_answers.hpp"
#include "desktop/ui/palette.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "mesh/control/own_update.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view updates_title = "Updates";
inline constexpr std::string_view asking_devices_text =
    "Asking every device for its version. This can take a few seconds\xE2\x80\xA6";
inline constexpr std::string_view signed_only_text =
    "Each one gets the newest Quorvel from your own server and installs it only when Quorvel signed it.";
inline constexpr std::string_view unreachable_text =
    "Machines are unreachable for about a minute, and open terminals on them end. Where somebody works in the app, "
    "the app asks them first.";
inline constexpr std::string_view channel_text =
    "Dev: every build of main. Stable: builds promoted after testing. Devices never go back to an older build: "
    "switching to stable waits until stable passes them";
inline constexpr std::string_view old_agent_text =
    "Its Quorvel may be too old for this. Update it there once; after that it works from here.";

struct UpdatesPageState {
  std::optional<mesh::VersionOverview> overview;
  std::optional<std::string> survey_error;
  // The devices the admin chose; while present the dialog asks.
  std::optional<std::vector<mesh::VersionRow>> pending;
  std::optional<proto::UpdateChannel> channel;
  std::optional<std::string> channel_error;
  bool channel_changed = false;
  std::optional<std::chrono::steady_clock::time_point> last_ask;
  // Device ids: those whose update runs, and those this page asked.
  std::set<std::string> updating, asked;
  // Asked devices whose row is older than the ask: their "Ready" of before
  // must not end their update on the page. A refresh started once "update
  // now" was answered renews them.
  std::set<std::string> stale;
  bool refresh_after_update = false;
  std::optional<UiJob<mesh::VersionOverview>> survey_job, refresh_job;
  std::optional<UiJob<mesh::UpdateNowReport>> update_job;
  std::optional<UiJob<proto::UpdateChannel>> channel_job;
  // Newest releases learned within the minute, for every job of the page.
  std::shared_ptr<mesh::ReleaseCache> releases = std::make_shared<mesh::ReleaseCache>();
  // The key whose signatures make a release: the built-in one; only a
  // test's app is given another.
  crypto::EndpointId release_key{};
  std::uint64_t last_frame = 0;
  // The network's data (the link's changes) the rows were last held
  // against; none once a survey brought rows.
  std::optional<std::uint64_t> rows_checked_at;
  // This app's own update, which an admin's ask may start.
  std::shared_ptr<mesh::OwnUpdateStatus> own;
  // Other admins' devices asking this app.
  UpgradeService answers;
  // This app's own update road.
  AppUpdate app;
};

// A device's update state as the page labels it: "Up to date", "Downloading", ...
struct UpdateStateLabel {
  std::string text;
  Rgba colour;
  std::string explanation;
};
// `restart_mark`: the page asked this device to update.
UpdateStateLabel update_state_label(const mesh::VersionRow& row, bool restart_mark);

// The progress line of a device whose update runs: a fraction (none: a
// sweep) and its text.
struct UpdateProgress {
  std::optional<float> fraction;
  std::string text;
};
std::optional<UpdateProgress> update_progress(const mesh::VersionRow& row, bool restart_mark);

// "1 of 4 finished · 63% of the downloads arrived" for a rollout of at
// least two devices (`pending` those still under way), and its fraction.
struct RolloutProgress {
  std::string text;
  float fraction = 0;
};
std::optional<RolloutProgress> rollout_progress(const std::set<std::string>& asked, const std::set<std::string>& pending,
                                                const std::vector<mesh::VersionRow>& rows);

// The dialog's title: "Update nas?" or "Update 3 devices?".
std::string update_dialog_title(const std::vector<mesh::VersionRow>& chosen);

}  // namespace quorvel::desktop

namespace quorvel::desktop {
// The page's state for this running copy: its own update status (it can
// update itself only when the package installed it) and the built-in
// release key.
UpdatesPageState updates_state_for_this_copy(const std::filesystem::path& state_dir);
}  // namespace quorvel::desktop
