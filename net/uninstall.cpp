/*
 * Takes the network service and the helper service off the system, and sets the helper up.
 * Removing the network service stops its units first, then undoes the system changes from the
 * journal, and only on a purge deletes the state folder and the account. The two services share
 * the program folders, so each removal looks for the other's unit file before it deletes them.
 */
#include "net/uninstall.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "net/install.hpp"
#include "net/journal.hpp"
#include "base/state_dir.hpp"
#include "net/restore.hpp"
#include "net/system/authorities.hpp"
#include "net/system_command.hpp"

namespace quorvel::net {

namespace fs = std::filesystem;

namespace {

// A check that fails counts as "not there" instead of throwing.
bool exists(std::string_view path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<void> systemctl(std::vector<std::string> args) {
  auto ran = run_setup_command("systemctl", args);
  if (!ran) return fail(std::move(ran).error());
  return {};
}

}  // namespace

Result<void> remove_network_units() {
  // The result of disabling is dropped and a missing file is accepted, so a unit that is already
  // gone does not hold up the other.
  for (const char* unit : {"quorvel-network", "quorvel-net"}) {
    (void)run_setup_command("systemctl", {"disable", "--now", unit});
    const fs::path file = fs::path(units_folder) / (std::string(unit) + ".service");
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  }
  return systemctl({"daemon-reload"});
}

void remove_program_folders() {
  std::error_code ec;
  fs::remove_all(first_program_folder, ec);
  fs::remove_all(second_program_folder, ec);
}

// Without purge, a missing unit file ends the work at once. With purge it goes on, so what an
// earlier plain removal left behind can still be deleted.
Result<std::string> uninstall_network_service(bool purge) {
  if (exists(net_unit_file)) {
    QV_TRY(remove_network_units());
    if (!exists(helper_unit_file)) remove_program_folders();
  } else if (!purge) {
    return std::string("the network service is not set up");
  }
  if (exists(net_state_folder)) {
    auto journal = QV_TRY(open_journal(net_state_folder));
    // A failure here or in the next step returns before the owner file is deleted.
    QV_TRY(restore_system(journal, true));
    QV_TRY(remove_added_authorities(net_state_folder));
    ::unlink((fs::path(net_state_folder) / "owner").c_str());
  }
  if (!purge) return std::string("the network service is removed");
  std::error_code ec;
  fs::remove_all(network_state_folder, ec);
  // A folder that is already missing is no error for remove_all, so this means a real failure, and
  // the account stays.
  if (ec) {
    return fail(Error::from_errno(ec.value(),
                                  fmt::format("deleting {}, which belongs to another person", network_state_folder)));
  }
  ::unlink((fs::path(net_state_folder) / "member-of").c_str());
  auto id = run_setup_command("id", {"-u", std::string(service_account)});
  // Without a number from id there is no account to delete, and the purge still succeeds.
  if (id && is_user_number(*id)) {
    auto deleted = run_setup_command("userdel", {std::string(service_account)});
    if (!deleted) return fail(std::move(deleted).error());
  }
  return std::string("the network service, its folder and its account are removed");
}

std::string service_status() {
  std::string out;
  for (const char* unit : {"quorvel-net", "quorvel-network"}) {
    auto state = run_setup_command("systemctl", {"show", "--value", "--property=ActiveState", unit});
    if (!out.empty()) out += "\n";
    // When systemctl fails, its error message stands in place of the state.
    out += std::string(unit) + ": " + (state ? *state : state.error().message());
  }
  return out;
}

// KillMode=process makes systemd stop only the main process, so programs the helper has started
// live on.
std::string helper_unit_text(const fs::path& net_program) {
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvel updates\n"
      "\n"
      "[Service]\n"
      "ExecStart={} helper run\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "KillMode=process\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      unit_quoted(net_program));
}

Result<std::string> helper_install() {
  if (auto made = secure_state_dir(helper_state_folder); !made) {
    return fail(std::move(made).error().context("this needs administrator rights"));
  }
  auto programs = QV_TRY(locate_programs());
  if (!exists("/run/systemd/system")) return fail("this needs systemd");
  {
    std::ofstream out{std::string(helper_unit_file), std::ios::binary | std::ios::trunc};
    out << helper_unit_text(programs.net);
    // Closed before the check, because buffered text may fail to reach the disk only now.
    out.close();
    if (!out) return fail(Error::from_errno(errno ? errno : EIO, "writing " + std::string(helper_unit_file)));
  }
  // systemd has to read the new file before it can enable and start the unit.
  QV_TRY(systemctl({"daemon-reload"}));
  QV_TRY(systemctl({"enable", "quorvel-helper"}));
  QV_TRY(systemctl({"start", "quorvel-helper"}));
  return std::string("updates of Quorvel install without asking for an administrator");
}

Result<std::string> helper_uninstall() {
  if (!exists(helper_unit_file)) return std::string("the helper is not set up");
  // Unlike the network units, a failure here ends the removal, with the unit file still in place.
  QV_TRY(systemctl({"disable", "--now", "quorvel-helper"}));
  if (::unlink(std::string(helper_unit_file).c_str()) != 0) {
    return fail(Error::from_errno(errno, "removing the helper"));
  }
  QV_TRY(systemctl({"daemon-reload"}));
  if (!exists(net_unit_file)) remove_program_folders();
  return std::string("the helper is removed");
}

}  // namespace quorvel::net
