#pragma once
// The last network map the running daemon received, kept in `network_map`
// of the state directory: the control plane's endpoint id (32 raw bytes),
// then the map in the body encoding. Commands read it to show this
// machine's private name and addresses without a connection.

#include <filesystem>
#include <optional>

#include "proto/address.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view network_map_file = "network_map";

// None when the file is missing, does not decode, or came from another
// control plane.
std::optional<proto::Map> read_network_map(const std::filesystem::path& state_dir, const proto::EndpointId& control);

}  // namespace quorvel::daemon
