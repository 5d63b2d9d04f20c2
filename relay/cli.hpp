#pragma once
// The command line of quorvel-relay: the relay server's options, or the
// `check` subcommand. The parser prints help, version and usage errors
// itself; the caller only learns the exit status then.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "p2p/socket_addr.hpp"

namespace quorvel::relay {

struct CheckCommand {
  std::string relay;
  std::uint64_t wait_secs = 15;
};

struct Cli {
  std::optional<CheckCommand> check;
  std::optional<std::string> hostname;
  std::optional<std::string> acme_contact;
  bool acme_staging = false;
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  bool behind_proxy = false;
  bool open = false;
  bool dev = false;
  std::optional<p2p::SocketAddr> http_bind;
  p2p::SocketAddr https_bind;
  p2p::SocketAddr quic_bind;
  std::optional<std::filesystem::path> state_dir;
};

struct CliOutcome {
  std::optional<Cli> cli;  // none: the parser has answered; end with exit_code
  int exit_code = 0;       // 0 after --help or --version, 2 after a usage error
};

// `args` without the program name. QUORVEL_RELAY_DIR is read here.
CliOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvel::relay
