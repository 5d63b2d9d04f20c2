#include "daemon/cli/daemon_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "base/local_state_dir.hpp"
#include "base/processors.hpp"
#include "daemon/files/admin_files.hpp"
#include "base/runtime.hpp"
#include "daemon/agent_logging.hpp"
#include "daemon/cli/agent_main.hpp"
#include "daemon/cli/cli_tree.hpp"
#include "daemon/cli/output.hpp"
#include "mesh/rules/run_as_accounts.hpp"
#include "screen/helper.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

// The daemon's io_context runs on a few threads, not one per processor.
// Every read and write of a stream hands work from one strand to another,
// and each hand-over woke an idle thread when there was one: with a thread
// per processor a transfer spent most of its time waking threads, and with
// four still more than half (a 1 GiB `cat` ran at half its speed on one
// thread). So work a handler queues stays on its thread; the threads share
// what comes from outside (the blocking pool's answers, work that other
// threads post) and blocking work has its own pool. The HTTPS front's
// connections are tasks of this run time too, on lanes of one thread each
// (as many as io threads): with the threads' shared queue the TLS work of
// every connection one thread accepted took turns on that thread.
constexpr unsigned io_threads_at_most = 4;

constexpr std::string_view windows_only_text = "accounts for commands work on Windows machines only";

// Standard input, output and error are open before anything runs: one that
// is closed is opened on /dev/null, so that no file the program opens later
// takes its number.
void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

int report(const Result<void>& outcome) {
  if (outcome) return 0;
  for (const auto& line : error_lines(outcome.error())) print_err(line);
  return 1;
}

int as_account_refusal(const cmd::AsAccount& c) {
  auto account = mesh::rules::check_run_as_account_name(c.account);
  std::optional<std::string> reason;
  if (!account) {
    reason = account.error().text();
  } else if (auto entry = mesh::rules::check_run_as_account_entry(c.password, *account); !entry) {
    reason = entry.error().text();
  }
  print_err(reason ? "cannot run as " + c.account + ": " + *reason : std::string(windows_only_text));
  return exit_windows_only;
}

Result<fs::path> choose_state_dir(const Cli& cli) {
  if (cli.state_dir) return *cli.state_dir;
  if (cli.system) return fs::path(system_state_dir);
  return local_state_dir("agent");
}

}  // namespace

std::size_t daemon_io_threads() {
  // Threads past the processors the daemon may run on only take turns on
  // them: each turn a switch, and each lane's wait for its sockets then
  // finds fewer of them ready.
  return std::min<std::size_t>(usable_processors(), io_threads_at_most);
}

int daemon_main(int argc, char** argv) {
  open_standard_streams();
  // A write to a closed pipe or socket is an error of that write.
  std::signal(SIGPIPE, SIG_IGN);

  std::ostringstream out, err;
  auto parsed = parse_daemon_cli(std::vector<std::string>(argv, argv + argc), out, err);
  std::fputs(out.str().c_str(), stdout);
  std::fputs(err.str().c_str(), stderr);
  if (!parsed.cli) return parsed.exit_code;
  Cli cli = std::move(*parsed.cli);

  // The daemon starts these itself; they set up no logging: everything they
  // say goes to the daemon over their standard output.
  if (std::holds_alternative<cmd::AdminFiles>(cli.command)) {
    auto served = files::admin_files_main(cli.state_dir);
    return served ? 0 : report(fail(std::move(served).error()));
  }
  if (const auto* c = std::get_if<cmd::ScreenHelper>(&cli.command)) {
    auto shown = screen::run_screen_helper({.monitor = c->monitor, .view_only = c->view_only});
    return shown ? 0 : report(fail(std::move(shown).error()));
  }

  auto state_dir = choose_state_dir(cli);
  if (!state_dir) return report(fail(std::move(state_dir).error()));

  if (std::holds_alternative<cmd::ServiceRun>(cli.command))
    return report(fail("service-run is only used by the Windows service manager"));
  if (std::holds_alternative<cmd::InJob>(cli.command)) {
    print_err(windows_only_text);
    return exit_windows_only;
  }
  if (const auto* c = std::get_if<cmd::AsAccount>(&cli.command)) return as_account_refusal(*c);
  if (!std::holds_alternative<cmd::Run>(cli.command))
    init_agent_logging(std::nullopt, agent_program, agent_log_filter, true);

  std::unique_ptr<Runtime> runtime;
  try {
    const std::size_t threads = daemon_io_threads();
    runtime = std::make_unique<Runtime>(
        RuntimeOptions{.threads = threads, .keep_work_on_its_thread = true, .lanes = threads});
  } catch (const std::exception& e) {
    return report(fail(Error(e.what()).context("starting async runtime")));
  }
  Result<void> outcome;
  try {
    outcome = runtime->block_on(agent_main(*runtime, *state_dir, std::move(cli.command), cli.system));
  } catch (const std::exception& e) {
    outcome = fail(std::string("the agent stopped: ") + e.what());
  }
  runtime.reset();
  return report(outcome);
}

}  // namespace quorvel::daemon
