/*
 * Installs, removes and reports the systemd unit that runs this program, for one user or for the
 * whole system. The `system` flag picks both the unit file's path and the systemd instance that is
 * asked, so later calls need the value used at install to find the same unit. Apart from these,
 * one function has the network helper set up the adapter and prints a note if that fails.
 */
#include "daemon/service/service_install.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "base/command.hpp"
#include "base/text.hpp"
#include "daemon/service/service_unit.hpp"
#include "daemon/service/system_tools.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

const std::string unit(unit_name);

void note(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

Result<fs::path> own_program() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("locating quorveld"));
  return path;
}

Result<void> write_unit(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value(), "creating " + path.parent_path().string()));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::from_errno(errno, "writing " + path.string()));
  out << text;
  out.close();
  // Checked again after close, because buffered text may reach the disk only then and a full disk
  // would show up here.
  if (!out) return fail(Error::from_errno(errno, "writing " + path.string()));
  return {};
}

}  // namespace

Result<std::string> install_service(const InstallOptions& options) {
  const fs::path program = QV_TRY(own_program());
  if (options.system) {
    note("warning: the system service runs as root.");
    note("         Every client device in this machine's network gets that access.");
    note("         Prefer the per-user service unless you need it, and trust only your own devices.");
  }
  // Probes the user's systemd before anything is written, so a machine without one is left
  // unchanged.
  if (!options.system && !run_systemctl(false, {"show-environment"}))
    return fail("no per-user systemd here; install the system service with `sudo quorveld --system service install`");
  const fs::path path = QV_TRY(unit_file_path(options.system));
  const std::string text = QV_TRY(unit_file_text({program, options.state_dir, options.detach_grace, options.system}));
  QV_TRY(write_unit(path, text));
  // The order matters: the reload makes systemd read the new file before the unit is enabled, and
  // restart also replaces a service already running with the old unit. The first failure ends the
  // install, with the unit file left in place.
  for (const auto& args : {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit},
                           std::vector<std::string>{"restart", unit}})
    QV_TRY(run_systemctl(options.system, args));
  std::string report = fmt::format("installed and started {} ({})", unit, path.string());
  if (!options.system) {
    // Failing to enable lingering does not fail the install; the report then names the command to
    // run by hand.
    if (run_tool("loginctl", {"enable-linger"}))
      report += "\nit starts at boot and keeps running after you log out";
    else
      report += "\nnote: run `sudo loginctl enable-linger $USER` so it runs without you logged in";
  }
  return report;
}

// Never fails its caller. It stays silent if no helper lies beside the program or if the helper
// succeeds.
void network_adapter_note() {
  std::error_code ec;
  const fs::path program = fs::canonical("/proc/self/exe", ec);
  if (ec) return;
  const fs::path helper = program.parent_path() / "quorvel-net";
  if (!fs::is_regular_file(helper, ec)) return;
  auto ran = run_command_unchecked(Command{helper.string(), {"update", "--or-install"}});
  std::string cause;
  if (!ran) cause = ran.error().text();
  else if (ran->status != 0) cause = std::string(trim(utf8_lossy(ran->err)));
  else return;
  note("note: this machine's private address does not answer, because its network adapter was not set up: " + cause);
}

Result<std::string> uninstall_service(bool system) {
  const fs::path path = QV_TRY(unit_file_path(system));
  std::error_code ec;
  // symlink_status does not follow links, so a unit path that is a dangling link still counts as
  // installed and can be removed.
  if (!fs::exists(fs::symlink_status(path, ec)) || ec)
    return fail(fmt::format("{} is not installed ({})", unit, path.string()));
  (void)run_systemctl(system, {"disable", "--now", unit});
  // Comes after the unit is stopped and disabled, while systemd can still find its file. A file
  // that is already gone returns false without an error and counts as removed.
  if (!fs::remove(path, ec) && ec) return fail(Error::from_errno(ec.value(), "removing " + path.string()));
  (void)run_systemctl(system, {"daemon-reload"});
  return fmt::format("stopped and removed {}", unit);
}

Result<std::string> report_service_status(bool system) {
  const fs::path path = QV_TRY(unit_file_path(system));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) || ec) return fmt::format("{}: not installed", unit);
  auto active = run_systemctl(system, {"is-active", unit});
  auto enabled = run_systemctl(system, {"is-enabled", unit});
  // An error from either question is shown as inactive or disabled, so the report itself does not
  // fail on it.
  return fmt::format("{}: {} ({}), {}", unit, active ? std::string(trim(*active)) : "inactive",
                     enabled ? std::string(trim(*enabled)) : "disabled", path.string());
}

}  // namespace quorvel::daemon
