#include "daemon/run/install_update.hpp"

#include <unistd.h>

#include "base/command.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "ip/local.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

// The install without the helper, as root under systemd.
Task<Result<void>> install_with_systemd_run(const proto::SignedRelease& release, const fs::path& file,
                                            const InstallPlaces& places) {
  std::error_code ec;
  if (!places.root || !fs::is_directory(places.systemd_dir, ec)) co_return fail(std::string(no_right_to_install_text));
  Command command;
  command.program = places.systemd_run.string();
  command.args = {"--quiet", "--collect", "--wait", "--pipe", "--unit=quorvel-update", "/bin/sh", "-c",
                  std::string(install_script), "sh", file.string(), crypto::to_hex(release.release.sha256)};
  auto ran = co_await run_blocking([&] { return run_command_unchecked(command); });
  if (!ran) co_return fail(std::move(ran).error().context("starting the installer"));
  if (ran->status == 0 && ran->signal == 0) co_return Result<void>{};
  const auto reason = last_nonempty_line(utf8_lossy(ran->err));
  co_return fail("the installer failed: " + reason.value_or("it gave no reason"));
}

// A per-user daemon asks its systemd for the restart into the new version.
Task<void> ask_for_restart(const InstallPlaces& places) {
  if (places.root) co_return;
  Command command;
  command.program = places.systemctl;
  command.args = {"--user", "--no-block", "try-restart", "quorveld"};
  (void)co_await run_blocking([&] { return run_command_unchecked(command); });
}

}  // namespace

InstallPlaces this_machine_install_places() {
  InstallPlaces places;
  places.helper_pipe = ip::helper_pipe_path();
  places.root = ::geteuid() == 0;
  return places;
}

Task<Result<void>> install_update_via_helper(const proto::SignedRelease& release, const fs::path& file,
                                             const std::optional<ProgramFile>& program, const InstallPlaces& places) {
  auto installing = mesh::install_through_helper(release, file, program, places, [&]() -> Task<Result<void>> {
    co_return co_await install_with_systemd_run(release, file, places);
  });
  auto installed = co_await std::move(installing);
  if (!installed) co_return fail(std::move(installed).error());
  co_await ask_for_restart(places);
  co_return Result<void>{};
}

}  // namespace quorvel::daemon
