#include "desktop/updates/app_update.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/command.hpp"
#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui_context.hpp"
#include "mesh/control/release_signatures.hpp"

namespace quorvel::desktop {

namespace {

namespace fs = std::filesystem;
namespace us = proto::update_state;
using Clock = std::chrono::steady_clock;

constexpr mesh::UpdateLimits app_update_limits{std::chrono::seconds(20), std::chrono::seconds(20)};

std::optional<mesh::ControlAddress> control_of(const AppState& state) {
  if (!state.link.control) return std::nullopt;
  return mesh::ControlAddress{*state.link.control, {}};
}

// The last line of a program's error output that says something.
std::string last_reason_line(std::string_view err) {
  std::string last;
  std::size_t at = 0;
  while (at <= err.size()) {
    const auto end = std::min(err.find('\n', at), err.size());
    const auto t = trim(err.substr(at, end - at));
    if (!t.empty()) last = std::string(t);
    at = end + 1;
  }
  return last.empty() ? std::string("no reason given") : last;
}

Task<Result<fs::path>> download(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                                proto::SignedRelease release, fs::path folder,
                                std::shared_ptr<std::atomic<std::uint64_t>> received) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail("creating " + folder.string() + ": " + ec.message());
  const fs::path file = folder / "quorvel.deb";
  std::function<void(std::uint64_t)> progress = [received](std::uint64_t n) { *received = n; };
  auto downloading = mesh::download_release(endpoint, control, release, file, std::move(progress), app_update_limits);
  auto got = co_await std::move(downloading);
  if (!got) co_return fail(std::move(got).error());
  co_return file;
}

// pkexec runs the fixed script; then the person's own quorveld is restarted.
Task<Result<NoValue>> install(proto::SignedRelease release, fs::path file, AppInstallPlaces places) {
  Command admin;
  admin.program = places.pkexec;
  admin.args = std::vector<std::string>{"/bin/sh", "-c", std::string(admin_install_script), "sh", file.string(),
                                        crypto::to_hex(release.release.sha256)};
  auto asking = run_command_unchecked_async(std::move(admin));
  auto ran = co_await std::move(asking);
  if (!ran) co_return fail(ran.error().context("asking for administrator rights"));
  if (ran->status != 0) co_return fail(last_reason_line(ran->err));
  // Whatever becomes of the restart, the package is installed.
  Command again;
  again.program = places.systemctl;
  again.args = std::vector<std::string>{"--user", "try-restart", "quorveld"};
  auto restarting = run_command_unchecked_async(std::move(again));
  (void)co_await std::move(restarting);
  co_return NoValue{};
}

std::string status_text(const AppUpdate& update, const mesh::OwnUpdateStatus& status) {
  if (update.download_job) {
    const auto size = update.newest ? std::max<std::uint64_t>(update.newest->release.size, 1) : 1;
    return fmt::format("Downloading\xE2\x80\xA6 {}%", std::min<std::uint64_t>(*update.received * 100 / size, 100));
  }
  if (update.install_job) return "Installing\xE2\x80\xA6";
  (void)status;
  return {};
}

void fail_update(AppUpdate& update, mesh::OwnUpdateStatus& status, const std::string& text) {
  status.set(us::Failed{text});
  update.asked_by_admin = false;
  update.install_error = text;
  update.dialog = true;
}

// The new program in place of this one: a small script waits for this
// process to end and starts the program again with the same arguments.
void restart(AppUpdate& update, AppState& state, bool hidden) {
  std::vector<std::string> args{"-c", std::string(restart_script), "sh", std::to_string(::getpid())};
  args.insert(args.end(), update.restart_args.begin(), update.restart_args.end());
  if (hidden) args.push_back("--hidden");
  auto started = start_command(Command{update.places.shell, args}, 2);
  if (!started) {
    update.restart_failed = true;
    error_toast(state, "The update is installed. Open Quorvel again to use it. " + started.error().text());
    return;
  }
  update.restarted_with = args;
  state.events.push_back(app_event::Quit{});
}

}  // namespace

AppUpdate app_update_for(const fs::path& state_dir, std::uint64_t own_build) {
  AppUpdate out;
  out.own_build = own_build;
  out.updates_folder = state_dir / "updates";
  std::error_code ec;
  fs::remove_all(out.updates_folder, ec);
  const auto program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    out.installer = mesh::package_install_kind(program);
    out.restart_args.push_back(program.string());
  }
  return out;
}

Task<Result<FoundRelease>> find_newer_release(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                                              crypto::EndpointId release_key, std::string target,
                                              std::uint64_t own_build, fs::path folder) {
  auto offering = mesh::offered_release(endpoint, control, release_key, target);
  auto offered = co_await std::move(offering);
  if (!offered) co_return fail(std::move(offered).error());
  FoundRelease out;
  if (!*offered || (*offered)->signed_.release.build <= own_build) co_return out;
  out.release = (*offered)->signed_;
  // The notes of the newer build, when the service has them; a build
  // without notes is still offered.
  // Named: no temporaries in a co_await expression (g++ 12).
  proto::UpdateRequest question = proto::update_request::NewestForTarget{"notes"};
  auto asking = mesh::query_update_service(endpoint, control, std::move(question), app_update_limits);
  auto asked = co_await std::move(asking);
  if (!asked) co_return out;
  auto* latest = std::get_if<proto::update_answer::Latest>(&*asked);
  if (!latest || !latest->release || latest->release->release.build <= own_build) co_return out;
  if (!mesh::verify_signed_release(release_key, *latest->release)) co_return out;
  if (latest->release->release.size > release_notes_limit_bytes)
    co_return fail(fmt::format("release payload exceeds {} bytes", release_notes_limit_bytes));
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / "notes.txt";
  auto downloading = mesh::download_release(endpoint, control, *latest->release, file, {}, app_update_limits);
  auto got = co_await std::move(downloading);
  if (!got) co_return fail(std::move(got).error());
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file, ec);
  if (utf8_lossy(text) != text) co_return fail("release notes are not valid UTF-8");
  out.notes = std::move(text);
  co_return out;
}

void poll_app_update(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui,
                     const crypto::EndpointId& release_key, bool hidden) {
  const auto now = Clock::now();
  const auto current = status.status();
  if (!update.asked_by_admin && current && std::holds_alternative<us::Looking>(*current)) {
    update.asked_by_admin = true;
    update.next_check = now;
  }
  if (auto outcome = take_job_result(update.check_job)) {
    if (auto* failed = std::get_if<Failed>(&*outcome)) {
      if (update.asked_by_admin) status.set(us::Failed{failed->text});
      update.asked_by_admin = false;
      update.check_error = failed->text;
      update.next_check = now + release_check_after_failure;
    } else {
      auto& found = std::get<Done<FoundRelease>>(*outcome).value;
      update.newest = std::move(found.release);
      update.notes = std::move(found.notes);
      update.checked_once = true;
      update.check_error.reset();
      if (update.asked_by_admin && !update.download_job && !update.install_job) {
        if (!update.newest) {
          update.asked_by_admin = false;
          status.set(us::Done{});
        } else {
          start_app_update(update, status, state, ui);
        }
      }
    }
  }
  const bool connected = state.link.state.status == LinkStatus::connected && state.endpoint && state.link.control;
  if (update.installer && connected && !update.check_job && !update.download_job && !update.install_job) {
    if (!update.next_check || now >= *update.next_check) {
      update.next_check = now + release_check_every;
      update.check_job = spawn_ui_job<FoundRelease>(
          state.executor, ui.repainter(),
          find_newer_release(state.endpoint, *control_of(state), release_key, update.installer->target,
                             update.own_build, update.updates_folder));
    }
  }
  if (update.download_job) {
    const auto size = update.newest ? std::max<std::uint64_t>(update.newest->release.size, 1) : 1;
    status.set(us::Downloading{static_cast<std::uint8_t>(std::min<std::uint64_t>(*update.received * 100 / size, 100))});
    ui.request_repaint_after(std::chrono::milliseconds(200));
    if (auto outcome = take_job_result(update.download_job)) {
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        fail_update(update, status, failed->text);
      } else if (update.newest) {
        status.set(us::Installing{});
        update.install_job = spawn_ui_job<NoValue>(
            state.executor, ui.repainter(),
            install(*update.newest, std::get<Done<fs::path>>(*outcome).value, update.places));
      }
    }
  }
  if (update.install_job) {
    if (auto outcome = take_job_result(update.install_job)) {
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        fail_update(update, status, failed->text);
      } else {
        restart(update, state, hidden);
      }
    }
  }
}

void start_app_update(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui) {
  if (!update.newest || !update.installer || !state.endpoint || !state.link.control) return;
  update.install_error.reset();
  update.received = std::make_shared<std::atomic<std::uint64_t>>(0);
  status.set(us::Downloading{0});
  update.download_job = spawn_ui_job<fs::path>(
      state.executor, ui.repainter(),
      download(state.endpoint, *control_of(state), *update.newest, update.updates_folder, update.received));
}

void app_update_section(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui) {
  heading_label("This app");
  if (!update.installer) {
    muted_label("This copy did not come from a Quorvel installer, so it cannot update itself.");
    return;
  }
  if (auto text = status_text(update, status); !text.empty()) {
    muted_label(text);
  } else if (!update.newest) {
    if (state.link.state.status != LinkStatus::connected)
      muted_label("Quorvel looks for new versions while it is connected to your network.");
    else if (update.check_job)
      muted_label("Looking for a new version\xE2\x80\xA6");
    else if (update.check_error)
      coloured_label("Could not look for a new version: " + *update.check_error, colour::warning);
    else if (update.checked_once)
      muted_label("This is the newest version.");
    ImGui::BeginDisabled(state.link.state.status != LinkStatus::connected || update.check_job.has_value());
    if (icon_button(std::nullopt, "Check now", {colour::hover, colour::border, colour::text}))
      update.next_check = Clock::now();
    ImGui::EndDisabled();
  } else {
    coloured_label(fmt::format("Version {} (build {}) is available.", update.newest->release.version,
                               update.newest->release.build),
                   colour::accent);
    if (accent_button(std::nullopt, "Update Quorvel")) update.dialog = true;
  }
}

std::string new_version_button_text(const AppUpdate& update, const mesh::OwnUpdateStatus& status) {
  if (auto text = status_text(update, status); !text.empty()) return text;
  if (update.newest && update.installer) return "Update Quorvel";
  return {};
}

void app_update_dialog(AppUpdate& update, mesh::OwnUpdateStatus& status, AppState& state, UiContext& ui) {
  if (!update.dialog || !update.newest) return;
  bool yes = false, later = false;
  const bool open = modal_dialog("update", "Update Quorvel", 420, [&](bool&) {
    plain_label(fmt::format("Version {} (build {})", update.newest->release.version, update.newest->release.build));
    if (update.notes) {
      ImGui::BeginChild("##notes", {0, 160}, true);
      plain_label(*update.notes);
      ImGui::EndChild();
    }
    if (update.install_error) notice_box(colour::error, "The update did not work: " + *update.install_error);
    muted_label("Quorvel downloads the new version, asks for the administrator's password and starts again.");
    vspace(8);
    const bool running = update.download_job || update.install_job;
    if (running) {
      muted_label(status_text(update, status));
      spinner();
    } else {
      yes = accent_button(std::nullopt, "Update now");
      ImGui::SameLine();
      later = text_button("Later");
    }
  });
  if (yes) start_app_update(update, status, state, ui);
  if (!open || later) {
    update.dialog = false;
    update.install_error.reset();
    if (!update.download_job && !update.install_job && update.asked_by_admin) {
      update.asked_by_admin = false;
      status.set(us::Failed{"The person at this computer chose to do it later."});
    }
  }
}

}  // namespace quorvel::desktop
