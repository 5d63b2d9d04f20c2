#pragma once
// The log of the network service and of the privileged helper (network.log,
// net.log, helper.log): filtered by QUORVEL_LOG alone, never coloured, to
// standard error or appended to the file, which is moved to old.log in its
// folder at start once it is over 4 MiB. A file that cannot be opened sends
// the log to standard error, without a word.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::ip {

inline constexpr std::string_view service_log_filter = "error,quorvel_net=info,quorvel_network=info,quorvel_mesh=info";

void init_service_logging(const std::optional<std::filesystem::path>& file);

}  // namespace quorvel::ip
