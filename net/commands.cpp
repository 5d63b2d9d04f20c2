/*
 * Carries out the parsed command: run_net_command picks the function for it and turns the Result
 * into output and an exit status. The two serving commands take the same path: secure the state
 * folder, start logging, prepare the pipe folders, then block in a Runtime until the server ends.
 * restore_command works on the state folder under its lock, because the journal there belongs to a
 * running server.
 */
#include "net/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ip/local.hpp"
#include "ip/service_logging.hpp"
#include "base/version.hpp"
#include "net/helper/helper_service.hpp"
#include "net/helper/update.hpp"
#include "net/install.hpp"
#include "net/system_command.hpp"
#include "proto/release_signatures.hpp"
#include "base/state_dir.hpp"
#include "base/instance_lock.hpp"
#include "net/restore.hpp"
#include "net/server/network_server.hpp"
#include "net/system/authorities.hpp"
#include "net/uninstall.hpp"

namespace quorvel::net {

namespace fs = std::filesystem;

namespace {

const Logger log = log_for("quorvel_net");

// Keeps an unset variable apart from one that is set but empty.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// An error of the server is logged and also returned, so run_net_command still prints it and ends
// with status 1. Failures of the steps before it are only returned.
Result<void> run_command(const NetCli& cli, const cmd::Run& run) {
  // Comes before logging starts, since net.log may be opened in this folder.
  QV_TRY(secure_state_dir(cli.state_dir));
  std::optional<fs::path> log_file;
  if (run.log_file) log_file = cli.state_dir / "net.log";
  ip::init_service_logging(log_file);
  const fs::path pipe = run.pipe.value_or(ip::net_pipe_path());
  // The folders must be there before the server opens its pipe in them.
  QV_TRY(prepare_pipe_folders(pipe, run.service_user));

  ServerConfig config;
  config.pipe = pipe;
  config.allow = run.allow;
  config.state_dir = cli.state_dir;
  // Declared outside the block so that it outlives the Runtime; the error is logged once the
  // Runtime is gone.
  Result<void> result;
  {
    // A few callers at a time, its system programs on the blocking pool: two
    // threads serve them, and fewer threads mean fewer wake-ups across the
    // processors for each packet of the tunnel. What a caller's reader or
    // writer hands on (a woken writer, the next read) runs next on the same
    // thread instead of waking the other one; the tunnel's own reader
    // thread still wakes a writer once per burst.
    Runtime runtime(RuntimeOptions{.threads = 2, .keep_work_on_its_thread = true});
    runtime.shutdown_on_signals();
    // A signal reaches the server through this watch, so block_on returns after the server has
    // ended by itself.
    config.stop = runtime.shutdown().watch();
    result = runtime.block_on(run_server(std::move(config)));
  }
  if (!result) {
    log.error("{}", result.error().text());
    flush_logs();
  }
  return result;
}

// Works in the fixed helper folder; --state-dir has no effect on it.
Result<void> helper_run_command(const cmd::HelperRun& run) {
  QV_TRY(secure_state_dir(helper_state_folder));
  std::optional<fs::path> log_file;
  if (run.service) log_file = fs::path(helper_state_folder) / "helper.log";
  ip::init_service_logging(log_file);
  HelperConfig config;
  config.pipe = ip::helper_pipe_path();
  config.state_folder = helper_state_folder;
  config.installer = apt_install;
  config.set_up = check_owner;
  // A built-in key that does not parse ends the start here, before the pipe's folder is touched.
  config.release_key = QV_TRY(parse_release_key(proto::release_key_hex));
  // verify_update refuses releases whose build is not above this number.
  config.build = build_number;
  QV_TRY(prepare_pipe_folders(config.pipe, std::nullopt));
  Result<void> result;
  {
    Runtime runtime;
    runtime.shutdown_on_signals();
    config.stop = runtime.shutdown().watch();
    result = runtime.block_on(run_helper(std::move(config)));
  }
  if (!result) {
    log.error("{}", result.error().text());
    flush_logs();
  }
  return result;
}

}  // namespace

// Each pipe is paired with the owner of its folder: with service user 990, the served pipe's
// folder goes to 0 and the network pipe's folder to 990.
Result<void> prepare_pipe_folders(const fs::path& pipe, std::optional<std::uint32_t> service_user) {
  std::vector<std::pair<fs::path, std::uint32_t>> pairs = {{pipe, 0}};
  if (service_user) pairs.emplace_back(ip::network_pipe_path(), *service_user);
  const std::vector<fs::path> known = {ip::net_pipe_path(), ip::network_pipe_path(), ip::helper_pipe_path()};
  for (const auto& [path, owner] : pairs) {
    const fs::path folder = path.parent_path();
    // A bare file name has no parent folder, so there is nothing to make.
    if (folder.empty()) continue;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "creating " + folder.string()));
    // The folder of another pipe, such as /tmp/t/pipe given with --pipe, is made but keeps its
    // owner and mode.
    if (std::find(known.begin(), known.end(), path) == known.end()) continue;
    // Set explicitly because the umask limits the mode of a new folder and an existing one keeps
    // its old mode. A group of -1 leaves the group unchanged.
    if (::chmod(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
      return fail(Error::from_errno(errno, "creating " + folder.string()));
    }
  }
  return {};
}

Result<void> restore_command(const fs::path& state_dir) {
  struct stat st{};
  // Looked at before securing and locking, so a missing folder ends in success with neither
  // attempted.
  if (::stat(state_dir.c_str(), &st) != 0) return {};
  QV_TRY(secure_state_dir(state_dir));
  // While `run` serves, what the journal records is in force for its
  // callers; undoing it under them would leave the tunnel up without its
  // guard table and names, and the journal gone that the next start needs.
  auto held = lock_state_dir(state_dir, "quorvel-net");
  if (!held) return fail(std::move(held).error().context("the system's settings stay as they are"));
  // `held` lives until the function returns, so the lock covers both the undoing and the removal
  // of the authorities.
  auto journal = QV_TRY(open_journal(state_dir));
  // systemd sets SERVICE_RESULT for the stop commands of a unit; without such a run, the second
  // argument is true.
  QV_TRY(restore_system(journal, !run_by_the_unit(environment("SERVICE_RESULT"))));
  return remove_added_authorities(state_dir);
}

int run_net_command(const NetCli& cli, std::ostream& out, std::ostream& err) {
  // The last branch takes HelperRun by elimination. A new alternative in NetCommand without its
  // own branch lands there and does not compile unless it converts to HelperRun.
  Result<std::string> done = std::visit(
      [&](const auto& c) -> Result<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Restore>) {
          QV_TRY(restore_command(cli.state_dir));
          return std::string();
        } else if constexpr (std::is_same_v<C, cmd::Run>) {
          QV_TRY(run_command(cli, c));
          return std::string();
        } else if constexpr (std::is_same_v<C, cmd::Install>) {
          return install_network_service(c.owner);
        } else if constexpr (std::is_same_v<C, cmd::Update>) {
          std::error_code ec;
          // Not being installed counts as success here, with a message and status 0, so an
          // installer that calls `update` does not fail over it.
          if (!c.or_install && !fs::exists(net_unit_file, ec)) return std::string("the network service is not set up");
          // `update` has no --owner, so the owner comes from the record.
          return install_network_service(read_record("owner"));
        } else if constexpr (std::is_same_v<C, cmd::Uninstall>) {
          return uninstall_network_service(c.purge);
        } else if constexpr (std::is_same_v<C, cmd::Status>) {
          std::error_code ec;
          if (!fs::exists(net_unit_file, ec)) return std::string("the network service is not set up");
          return service_status();
        } else if constexpr (std::is_same_v<C, cmd::HelperInstall>) {
          return helper_install();
        } else if constexpr (std::is_same_v<C, cmd::HelperUninstall>) {
          return helper_uninstall();
        } else {
          QV_TRY(helper_run_command(c));
          return std::string();
        }
      },
      cli.command);
  if (!done) {
    err << "quorvel-net: " << done.error().text() << "\n";
    return 1;
  }
  // Commands with nothing to say return an empty string and print no line.
  if (!done->empty()) out << *done << "\n";
  return 0;
}

}  // namespace quorvel::net
