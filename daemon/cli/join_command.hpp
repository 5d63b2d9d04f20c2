#pragma once
// `quorveld join TICKET` (or a control plane ID and a join key): enrols
// this machine in a network with a machine ticket, writes control.toml and
// brings the signed rules up to date. A TICKET or KEY of "-" is read from
// standard input, so that the secret need not stand in the process list.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "daemon/cli/command.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::daemon {

// The ticket of the arguments: a join ticket alone, or a control plane ID
// and a join key ("expected a join key (qvk-…) after the control plane ID").
Result<proto::JoinTicket> parse_join_args(const std::string& ticket, const std::optional<std::string>& key);

// `folder_there`: whether the state folder was there before this command
// made it; a refused join takes a folder made for it away again.
Task<Result<void>> join_command(std::filesystem::path state_dir, cmd::Join join, bool system, bool folder_there);

}  // namespace quorvel::daemon
