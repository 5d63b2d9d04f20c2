#pragma once
// The network service's log: filtered by QUORVEL_LOG alone, never coloured,
// to standard error or appended to network.log, which is moved to old.log
// at start once it is over 4 MiB.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::network {

inline constexpr std::string_view service_log_filter = "error,quorvel_net=info,quorvel_network=info,quorvel_mesh=info";

void init_service_logging(const std::optional<std::filesystem::path>& file);

}  // namespace quorvel::network
