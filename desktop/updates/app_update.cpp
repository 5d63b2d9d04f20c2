/*
 * Finds, downloads and installs a newer release of the app, then starts the new program in place
 * of the running one. app_update_for sets up the state and poll_app_update moves it on: a check
 * yields newest, a download yields a package file, and an install ends in restart. The slow steps
 * are jobs whose results poll_app_update takes on a later call, while the drawing functions set
 * flags such as ask_pending or start a job. SharedUpdateStatus mirrors the progress for an admin's
 * device, and the install task writes to it too.
 */
#include "desktop/updates/app_update.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/clean_text.hpp"
#include "base/command.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/ui_context.hpp"
#include "mesh/control/release_signatures.hpp"

namespace quorvel::desktop {

namespace {

namespace fs = std::filesystem;
namespace us = proto::update_state;
using Clock = std::chrono::steady_clock;

constexpr mesh::UpdateLimits app_update_limits{std::chrono::seconds(20), std::chrono::seconds(20)};
// An error text that the status passes on to the admins who ask is cut
// printable: it is another program's output.
constexpr std::size_t passed_on_error_bytes = 300;
// The reason an asking admin gets when the person closes the dialog without updating.
constexpr std::string_view chose_later_text = "The person at this computer chose to do it later.";

const Logger& log() {
  static const Logger l = log_for("quorvel::app::update");
  return l;
}

// None while the link has no control address, so callers that dereference the result test
// state.link.control first.
std::optional<mesh::ControlAddress> control_of(const AppState& state) {
  if (!state.link.control) return std::nullopt;
  return mesh::ControlAddress{*state.link.control, {}};
}

// The last line of a program's error output that says something.
std::string last_reason_line(std::string_view err) {
  // Example: "E: locked\n\n" is cut into "E: locked", "" and "", and the first stays because blank
  // pieces do not overwrite it.
  std::string last;
  std::size_t at = 0;
  // With <= an empty text still passes once; after the last piece end + 1 exceeds the size, which
  // ends the loop.
  while (at <= err.size()) {
    const auto end = std::min(err.find('\n', at), err.size());
    const auto t = trim(err.substr(at, end - at));
    if (!t.empty()) last = std::string(t);
    at = end + 1;
  }
  return last.empty() ? std::string("no reason given") : last;
}

// The parameters are taken by value because the coroutine runs on after start_update_download has
// returned. The result is the package's path, under a fixed name, so a second download into the
// folder uses the same path.
Task<Result<fs::path>> download(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                                proto::SignedRelease release, fs::path folder,
                                std::shared_ptr<std::atomic<std::uint64_t>> received) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail("creating " + folder.string() + ": " + ec.message());
  const fs::path file = folder / "quorvel.deb";
  // The callback holds its own share of the counter, which download_percent reads while the
  // download writes it; hence the atomic.
  std::function<void(std::uint64_t)> progress = [received](std::uint64_t n) { *received = n; };
  auto downloading = mesh::download_release(endpoint, control, release, file, std::move(progress), app_update_limits);
  auto got = co_await std::move(downloading);
  if (!got) co_return fail(std::move(got).error());
  co_return file;
}

// The person's own quorveld runs the new version too.
Task<void> restart_own_daemon(const AppInstallPlaces& places) {
  // try-restart does nothing to a unit that is not running, so a daemon the person has stopped
  // stays stopped.
  Command again;
  again.program = places.systemctl;
  again.args = std::vector<std::string>{"--user", "try-restart", "quorveld"};
  auto restarting = run_command_unchecked_async(std::move(again));
  (void)co_await std::move(restarting);
}

// Without the helper, pkexec runs the fixed script: the person there is
// asked for an administrator.
Task<Result<void>> install_with_pkexec(const proto::SignedRelease& release, const fs::path& file,
                                       const AppInstallPlaces& places, const std::optional<ProgramFile>& watched,
                                       const SharedUpdateStatus& status) {
  // The program file no longer matches its stamp from the start, so it was replaced already:
  // nobody is asked, and the success leads on to the restart.
  if (watched && file_stamp_changed(watched->path, watched->at_start)) co_return Result<void>{};
  // Set before pkexec starts; poll_app_update leaves this state alone while the person is being
  // asked.
  status->set(us::WaitingForPerson{});
  Command admin;
  admin.program = places.pkexec;
  // After -c and the script, "sh" becomes $0, the file $1 and the hex digest $2. The path thus
  // reaches the shell as an argument and not as script text, whatever characters it holds.
  admin.args = std::vector<std::string>{"/bin/sh", "-c",          std::string(admin_install_script),
                                        "sh",      file.string(), crypto::to_hex(release.release.sha256)};
  auto asking = run_command_unchecked_async(std::move(admin));
  auto ran = co_await std::move(asking);
  if (!ran) co_return fail(ran.error().context("asking for administrator rights"));
  // A request that the person dismisses ends here as well, since pkexec then exits with a non-zero
  // status of its own.
  if (ran->status != 0) co_return fail(last_reason_line(ran->err));
  co_return Result<void>{};
}

std::uint8_t download_percent(const AppUpdate& update) {
  // At least 1, so that a size of 0 does not divide by zero. 5,000,000 bytes of 20,000,000 give
  // 25, and without a counter the result is 0.
  const auto size = update.newest ? std::max<std::uint64_t>(update.newest->release.size, 1) : 1;
  const auto percent = (update.received ? update.received->load() : 0) * 100 / size;
  return static_cast<std::uint8_t>(percent >= 256 ? 100 : percent);
}

std::string status_text(const AppUpdate& update) {
  if (update.download_job) return fmt::format("Downloading\xE2\x80\xA6 {}%", download_percent(update));
  if (update.install_job) return "Installing\xE2\x80\xA6";
  return {};
}

// A running check does not count: only a download or an install is work in progress.
bool job_idle(const AppUpdate& update) { return !update.download_job && !update.install_job; }

// Ends an attempt for both audiences: the admin's status gets a printable text of limited length,
// and the dialog gets the whole text through install_error. ask_pending brings the dialog up even
// if the person had hidden it. Clearing asked_by_admin lets poll_app_update take up a later
// request.
void fail_app_update(AppUpdate& update, mesh::OwnUpdateStatus& status, const std::string& text) {
  status.set(us::Failed{printable_prefix(text, passed_on_error_bytes)});
  update.asked_by_admin = false;
  update.install_error = text;
  update.ask_pending = true;
}

// The new program in place of this one: a small script waits for this
// process to end and starts the program again with the same arguments.
void restart(AppUpdate& update, AppState& state, bool hidden) {
  // In the script $1 is this process's id, and from $2 on come the program's path and its
  // arguments, since restart_args starts with the path.
  std::vector<std::string> args{"-c", std::string(restart_script), "sh", std::to_string(::getpid())};
  args.insert(args.end(), update.restart_args.begin(), update.restart_args.end());
  if (hidden) args.push_back("--hidden");
  auto started = start_command(Command{update.places.shell, args}, 2);
  if (!started) {
    // Keeps poll_app_update from trying again by itself on later calls. The app stays open, as
    // nothing would start it again after quitting.
    update.restart_failed = true;
    error_toast(state, "The update is installed. Open Quorvel again to use it. " + started.error().text());
    return;
  }
  update.restarted_with = args;
  // Queued only once the script has started, because it is the script that brings the app back.
  state.events.push_back(app_event::Quit{});
}

// Compares with the stamp from the start and not with the last look, so a replacement stays
// visible on every later look. A missing file gives none.
std::optional<FileStamp> fingerprint(const ProgramWatch& watch) {
  auto now = file_stamp(watch.path);
  // The file as it was started counts as unknown: nothing replaced it.
  if (!now || *now == watch.start) return std::nullopt;
  return now;
}

// Replaced, and the same across two looks: the installation has finished.
bool look_at_program(ProgramWatch& watch) {
  // Example: with S at the start, looks that find S, A, B, B give false, false, false, true, as A
  // may be a file still being written. A look that finds no file resets last, and two equal looks
  // are needed anew.
  const auto now = fingerprint(watch);
  const auto before = watch.last;
  watch.last = now;
  return before && now && *before == *now;
}

std::optional<ProgramFile> watched_file(const AppUpdate& update) {
  if (!update.watch) return std::nullopt;
  return ProgramFile{update.watch->path, update.watch->start};
}

// Notes that cannot be had leave the release as it is: they are only what
// the What's new window shows.
Task<void> add_release_notes(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                             crypto::EndpointId release_key, std::uint64_t own_build, fs::path folder,
                             FoundRelease& out) {
  // Named: no temporaries in a co_await expression (g++ 12).
  auto asking = mesh::check_offered_update(endpoint, control, release_key, "notes", app_update_limits);
  // The notes are a signed release of their own under the target "notes", asked for with the same
  // release key as the program.
  auto latest = co_await std::move(asking);
  if (!latest) {
    log().warn("the release notes could not be had: {}; the update is offered without them", latest.error().text());
    co_return;
  }
  // Notes no newer than this build are not fetched.
  if (!*latest || (*latest)->release.build <= own_build) co_return;
  // The size comes from the release record, so notes that are too large are turned down before
  // they are downloaded.
  if ((*latest)->release.size > release_notes_limit_bytes) {
    log().warn("the release notes are larger than {} bytes; the update is offered without them",
               release_notes_limit_bytes);
    co_return;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / "notes.txt";
  auto downloading = mesh::download_release(endpoint, control, **latest, file, {}, app_update_limits);
  auto got = co_await std::move(downloading);
  if (!got) {
    log().warn("the release notes did not arrive: {}; the update is offered without them", got.error().text());
    co_return;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failure to remove the file is ignored: app_update_for clears the whole folder at the next
  // start.
  fs::remove(file, ec);
  if (!is_utf8(text)) {
    log().warn("the release notes are not valid UTF-8; the update is offered without them");
    co_return;
  }
  out.notes = std::move(text);
  out.notes_up_to = (*latest)->release.build;
}

}  // namespace

Task<Result<NoValue>> install_app_update(proto::SignedRelease release, fs::path file, AppInstallPlaces places,
                                         std::optional<ProgramFile> watched, SharedUpdateStatus status) {
  // The last argument is the way to install without the helper. Its captures refer to this
  // coroutine's parameters, which stay alive because the coroutine waits here until the
  // installation has ended.
  auto installing = mesh::install_through_helper(release, file, watched, places.helper, [&]() -> Task<Result<void>> {
    co_return co_await install_with_pkexec(release, file, places, watched, status);
  });
  auto installed = co_await std::move(installing);
  if (!installed) co_return fail(std::move(installed).error());
  // Whatever becomes of the restart, the package is installed.
  co_await restart_own_daemon(places);
  co_return NoValue{};
}

AppUpdate app_update_for(const fs::path& state_dir, std::uint64_t own_build) {
  AppUpdate out;
  out.own_build = own_build;
  out.updates_folder = state_dir / "updates";
  std::error_code ec;
  // Leftovers of an earlier run go; download and add_release_notes make the folder again when they
  // need it.
  fs::remove_all(out.updates_folder, ec);
  // Read at the start, since Linux adds " (deleted)" to this link once the running file is
  // unlinked. If it cannot be read, installer and watch stay unset, and poll_app_update then
  // neither checks for releases nor watches the file.
  const auto program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    out.installer = mesh::package_install_kind(program);
    // The path's own bytes: a cleaned copy would name a file that is not there,
    // and the app would quit never to come back.
    out.restart_args.push_back(program.string());
    if (auto start = file_stamp(program)) out.watch = ProgramWatch{program, *start, std::nullopt};
  }
  // Due at once, so the first check starts as soon as poll_app_update finds the app connected.
  out.next_check = Clock::now();
  return out;
}

Task<Result<FoundRelease>> find_newer_release(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                                              crypto::EndpointId release_key, std::string target,
                                              std::uint64_t own_build, fs::path folder) {
  auto offering = mesh::check_channel_release(endpoint, control, release_key, target, app_update_limits);
  auto offered = co_await std::move(offering);
  if (!offered) co_return fail(std::move(offered).error());
  FoundRelease out;
  if (!*offered) co_return out;
  // Noted before the comparison, so the caller learns the offered build even when it is not newer.
  // With own_build 120, an offer of 120 gives offered_build 120 and no release; an offer of 121
  // gives both.
  out.offered_build = (*offered)->release.build;
  if (out.offered_build <= own_build) co_return out;
  out.release = std::move(*offered);
  co_await add_release_notes(endpoint, control, release_key, own_build, folder, out);
  co_return out;
}

// One step of the update: takes what finished jobs brought, starts what is due and asks for the
// repaint that brings the next step. The order lets results flow down within one call: a check may
// start a download, and a finished download starts the install that the last block looks at.
// `busy` holds back the automatic download and restart, but not what the person confirms in a
// dialog.
void poll_app_update(AppUpdate& update, const SharedUpdateStatus& shared, AppState& state, UiContext& ui,
                     const crypto::EndpointId& release_key, bool busy, bool hidden) {
  auto& status = *shared;
  const auto now = Clock::now();
  const auto current = status.status();
  // An admin's device asked: look at once.
  if (!update.asked_by_admin && current && std::holds_alternative<us::Looking>(*current)) {
    // Makes this happen once for each request; otherwise every call would set next_check to now
    // again while the status still says Looking.
    update.asked_by_admin = true;
    update.next_check = now;
  }
  if (auto outcome = take_job_result(update.check_job)) {
    // Cleared with either outcome, so that a later scheduled check does not open the dialog on the
    // strength of an old click.
    const bool by_person = std::exchange(update.check_asked_by_person, false);
    if (auto* failed = std::get_if<Failed>(&*outcome)) {
      if (update.asked_by_admin) status.set(us::Failed{printable_prefix(failed->text, passed_on_error_bytes)});
      update.asked_by_admin = false;
      update.check_error = failed->text;
      // Replaces the time set when the check began, so a failed check has its own waiting time.
      update.next_check = now + release_check_after_failure;
    } else {
      auto& found = std::get<Done<FoundRelease>>(*outcome).value;
      if (found.release && found.release->release.build <= update.own_build) found.release.reset();
      // Assigned even when nothing was found: an earlier offer then disappears from the pages.
      update.newest = std::move(found.release);
      keep_update_notes(
          UpdateNotes{update.newest.has_value(), found.offered_build, found.notes_up_to, std::move(found.notes)});
      update.checked_once = true;
      update.check_error.reset();
      if (by_person && update.newest) update.ask_pending = true;
      // With nothing newer the admin's request is answered at once, and with nothing open here the
      // download starts without a question. While a download or an install already runs, the
      // request is left for its outcome.
      if (update.asked_by_admin && job_idle(update)) {
        if (!update.newest) {
          update.asked_by_admin = false;
          status.set(us::Done{});
        } else if (!busy) {
          start_update_download(update, shared, state, ui);
        } else {
          // Shells or copies are open here: the person decides.
          status.set(us::WaitingForPerson{});
          update.ask_pending = true;
        }
      }
    }
  }
  // Includes the control address, which the dereference of control_of below relies on.
  const bool connected = state.link.state.status == LinkStatus::connected && state.endpoint && state.link.control;
  if (update.installer && connected && !update.check_job && job_idle(update)) {
    if (!update.next_check || now >= *update.next_check) {
      // Moved on before the job starts, so the regular interval counts from the start of a check
      // and not from its end.
      update.next_check = now + release_check_every;
      update.check_job = spawn_ui_job<FoundRelease>(
          state.executor, ui.repainter(),
          find_newer_release(state.endpoint, *control_of(state), release_key, update.installer->target,
                             update.own_build, update.updates_folder));
    }
    const auto wait = *update.next_check > now ? *update.next_check - now : Clock::duration::zero();
    // The extra second puts the frame after the due time; one drawn slightly early would find
    // nothing to do.
    ui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(wait + std::chrono::seconds(1)));
  }
  if (update.installer && update.watch) {
    if (now >= update.next_file_check) {
      // The same interval separates the two equal looks that look_at_program needs, so a replaced
      // program is noticed at the second look at the earliest.
      update.next_file_check = now + program_check_every;
      update.program_replaced = look_at_program(*update.watch);
    }
    ui.request_repaint_after(
        std::chrono::ceil<std::chrono::milliseconds>(update.next_file_check - now + std::chrono::milliseconds(100)));
    // Installed from outside: the new program takes over once nothing
    // here would be lost.
    if (job_idle(update) && !busy && !update.restart_failed && update.program_replaced)
      start_restart_job(update, state, ui);
  }
  if (update.download_job) {
    status.set(us::Downloading{download_percent(update)});
  } else if (update.install_job) {
    // install_with_pkexec may have set WaitingForPerson from the install task. Writing Installing
    // over it on each call would hide from the admin that someone has to answer.
    if (const auto s = status.status(); !s || !std::holds_alternative<us::WaitingForPerson>(*s))
      status.set(us::Installing{});
  }
  if (update.download_job) {
    // Five frames a second keep the percentage moving while the download runs.
    ui.request_repaint_after(std::chrono::milliseconds(200));
    if (auto outcome = take_job_result(update.download_job)) {
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        fail_app_update(update, status, failed->text);
      } else if (update.newest) {
        // The file goes into the install without another question. watched_file lets the install
        // notice a program that was replaced in the meantime.
        update.install_job = spawn_ui_job<NoValue>(state.executor, ui.repainter(),
                                                   install_app_update(*update.newest,
                                                                      std::get<Done<fs::path>>(*outcome).value,
                                                                      update.places, watched_file(update), shared));
      }
    }
  }
  if (update.install_job) {
    if (auto outcome = take_job_result(update.install_job)) {
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        fail_app_update(update, status, failed->text);
      } else {
        // Also reached through start_restart_job, whose job succeeds without installing anything.
        restart(update, state, hidden);
      }
    }
  }
}

// Does nothing when a precondition is missing: the endpoint or the control address may have gone
// between the check and the click.
void start_update_download(AppUpdate& update, const SharedUpdateStatus& status, AppState& state, UiContext& ui) {
  if (!update.newest || !update.installer || !state.endpoint || !state.link.control) return;
  update.install_error.reset();
  // A newer program is already installed: no download, only the restart.
  if (update.watch && fingerprint(*update.watch)) {
    start_restart_job(update, state, ui);
    return;
  }
  // A new counter for each download, so the percentage starts at 0 and a callback of an earlier
  // one cannot change it.
  update.received = std::make_shared<std::atomic<std::uint64_t>>(0);
  status->set(us::Downloading{0});
  update.download_job = spawn_ui_job<fs::path>(
      state.executor, ui.repainter(),
      download(state.endpoint, *control_of(state), *update.newest, update.updates_folder, update.received));
}

// An install job with no work in it: its success takes poll_app_update into the branch of a
// finished install, which calls restart with the current `hidden`. Until then job_idle is false,
// which keeps the automatic restart from being started twice.
void start_restart_job(AppUpdate& update, AppState& state, UiContext& ui) {
  update.install_job =
      spawn_ui_job<NoValue>(state.executor, ui.repainter(), []() -> Task<Result<NoValue>> { co_return NoValue{}; }());
}

void app_update_section(AppUpdate& update, AppState& state) {
  if (!update.installer) {
    muted_label("This copy did not come from a Quorvel installer, so it cannot update itself.");
    return;
  }
  if (!job_idle(update)) {
    muted_label(status_text(update));
  } else if (!update.newest) {
    const bool connected = state.link.state.status == LinkStatus::connected;
    if (!connected)
      muted_label("Quorvel looks for new versions while it is connected to your network.");
    else if (update.check_job)
      muted_label("Looking for a new version\xE2\x80\xA6");
    else if (update.check_error)
      coloured_label("Could not look for a new version: " + *update.check_error, colour::warning);
    else if (update.checked_once)
      muted_label("This is the newest version.");
    // BeginDisabled and EndDisabled must stay paired, so no return may come between them.
    ImGui::BeginDisabled(!connected || update.check_job.has_value());
    if (icon_button(std::nullopt, "Check now", {colour::hover, colour::border, colour::text})) {
      // The click only makes a check due; poll_app_update starts it, and opens the dialog
      // afterwards if a version was found.
      update.next_check = Clock::now();
      update.check_asked_by_person = true;
    }
    ImGui::EndDisabled();
  } else {
    coloured_label(fmt::format("Version {} (build {}) is available.", update.newest->release.version,
                               update.newest->release.build),
                   colour::accent);
    if (accent_button(std::nullopt, "Update Quorvel")) update.ask_pending = true;
  }
}

void version_heading() {
  heading_label(fmt::format("Version {}", version_text));
  ImGui::SameLine();
  if (text_button("What's new")) open_whats_new();
}

void version_line() {
  vspace(10);
  muted_label(version_text);
}

// Empty when there is nothing to offer. A running job comes first, then a program already
// installed, which needs just a restart, then a release still to be downloaded.
std::string new_version_button_text(const AppUpdate& update) {
  if (!job_idle(update)) return status_text(update);
  if (update.program_replaced) return "Open the new version";
  if (update.newest && update.installer) return "Update Quorvel";
  return {};
}

// Draws the dialog while ask_pending is set. The confirm and later buttons only set local flags,
// which are acted on after modal_dialog has returned, so the job and the release stay as they are
// while the content is drawn.
void show_update_dialogs(AppUpdate& update, const SharedUpdateStatus& status, AppState& state, UiContext& ui,
                         const std::optional<std::string>& running) {
  if (!update.ask_pending) return;
  const std::string progress = status_text(update);
  bool confirm = false, later = false, open = true;
  // A program already installed goes before a release to download, but not before the progress of
  // a running job.
  if (update.program_replaced && progress.empty()) {
    open = modal_dialog("update", "Open the new version", 420, [&](bool&) {
      plain_label("A new version of Quorvel is installed on this computer.");
      muted_label("Quorvel closes and opens again. It does this by itself once nothing is open in it.");
      if (running) coloured_label(*running, colour::warning);
      vspace(8);
      confirm = accent_button(std::nullopt, "Open it now");
      ImGui::SameLine();
      later = plain_button(std::nullopt, "Later");
    });
    if (confirm) start_restart_job(update, state, ui);
  } else if (!update.newest) {
    update.ask_pending = false;
    return;
  } else {
    const auto& release = update.newest->release;
    open = modal_dialog("update", "Update Quorvel", 420, [&](bool&) {
      if (!progress.empty()) {
        plain_label(progress);
        muted_label("Quorvel closes and opens again by itself. This takes a minute or less.");
        vspace(8);
        // The update goes on; only the dialog goes.
        later = plain_button(std::nullopt, "Hide");
        return;
      }
      if (update.install_error) {
        notice_box(colour::error, "The update was not installed: " + *update.install_error);
        vspace(4);
      }
      if (update.asked_by_admin) plain_label("An admin of your network asks this computer to update Quorvel.");
      plain_label(
          fmt::format("Version {} (build {}) is ready. You have {}.", release.version, release.build, version_text));
      ImGui::SameLine();
      if (text_button("What's new")) open_whats_new();
      muted_label(
          fmt::format("Quorvel downloads it ({}), installs it and opens again. Your system may ask for an "
                      "administrator the first time.",
                      byte_size_text(release.size)));
      if (running) coloured_label(*running, colour::warning);
      vspace(8);
      confirm = accent_button(std::nullopt, update.install_error ? "Try again" : "Update now");
      ImGui::SameLine();
      later = plain_button(std::nullopt, "Later");
    });
    // ask_pending stays set, so the same dialog goes on to show the progress.
    if (confirm) start_update_download(update, status, state, ui);
  }
  if (!open || later) {
    update.ask_pending = false;
    // The next dialog then starts afresh, with "Update now" in place of "Try again".
    update.install_error.reset();
    // While a job runs, closing only hides the dialog, and the admin's request waits for the job's
    // outcome. With no job it counts as a refusal, which the admin gets as Failed with its reason.
    if (job_idle(update) && update.asked_by_admin) {
      update.asked_by_admin = false;
      status->set(us::Failed{std::string(chose_later_text)});
    }
  }
}

}  // namespace quorvel::desktop
