#pragma once
// The command line of quorvel-net. The parser answers --help, --version and
// usage errors itself (status 0 or 2); a command line without a command, or
// `helper` without one, shows the help on standard error with status 2.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::net {

namespace cmd {
struct Install {
  std::optional<std::string> owner;
};
struct Update {
  bool or_install = false;
};
struct Uninstall {
  bool purge = false;
};
struct Status {};
struct Restore {};
struct HelperInstall {};
struct HelperUninstall {};
struct HelperRun {
  // Started by another system's service manager; here it only sends the log to helper.log.
  bool service = false;
};
struct Run {
  std::vector<std::string> allow;
  std::optional<std::uint32_t> service_user;
  bool log_file = false;
  std::optional<std::filesystem::path> pipe;
  bool service = false;
};
}  // namespace cmd

using NetCommand = std::variant<cmd::Install, cmd::Update, cmd::Uninstall, cmd::Status, cmd::Restore,
                                cmd::HelperInstall, cmd::HelperUninstall, cmd::HelperRun, cmd::Run>;

inline constexpr std::string_view default_state_dir = "/var/lib/quorvel-net";

struct NetCli {
  std::filesystem::path state_dir{default_state_dir};
  NetCommand command;
};

struct NetCliOutcome {
  std::optional<NetCli> cli;  // none: the parser has answered; end with exit_code
  int exit_code = 0;
};

// `args` without the program name.
NetCliOutcome parse_net_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvel::net
