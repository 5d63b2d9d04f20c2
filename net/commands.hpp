#pragma once
// What each command of quorvel-net does, for the program's main: one line
// on standard output on success; on failure "quorvel-net: " and the error
// with all its causes on standard error, and status 1.

#include <ostream>

#include "base/error.hpp"
#include "net/cli.hpp"

namespace quorvel::net {

int run_net_command(const NetCli& cli, std::ostream& out, std::ostream& err);

// The folders of the pipes `run` serves and of the network service's pipe:
// made when missing, and, for the known pipes under /run, root's (or the
// network service's) with mode 0755. "creating <folder>" on failure.
Result<void> prepare_pipe_folders(const std::filesystem::path& pipe, std::optional<std::uint32_t> service_user);

// `restore`: undoes the journal of `state_dir`, the kill switch included
// unless systemd runs it right after the server failed, and then takes out
// the authorities the server added. A state folder that is not there is fine.
Result<void> restore_command(const std::filesystem::path& state_dir);

}  // namespace quorvel::net
