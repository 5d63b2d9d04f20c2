#pragma once
// The last network map a running program (the daemon, the network service)
// received, kept in `network_map` of its state directory: the control
// plane's endpoint id (32 raw bytes), then the map in the body encoding. The
// program starts from it before the control plane answers; commands read it
// to show this machine's private name and addresses without a connection.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view network_map_file = "network_map";

// None when the file is missing, does not decode, or came from another
// control plane.
std::optional<proto::Map> read_network_map(const std::filesystem::path& state_dir, const proto::EndpointId& control);
// Replaces the file through `network_map.new`; a failed rename reads
// "writing {path}: {cause}".
Result<void> save_network_map(const std::filesystem::path& state_dir, const proto::EndpointId& control,
                              const proto::Map& map);
// Removes the file; every error is ignored.
void forget_network_map(const std::filesystem::path& state_dir);

// Any state kept the same way: the control plane's id, then the body.
// Reading gives the body after the id, none for a missing file or another
// control plane's; saving writes `{file}.new` (mode 0600) and renames it.
std::optional<std::vector<std::uint8_t>> load_keyed_state(const std::filesystem::path& state_dir,
                                                          std::string_view file, const proto::EndpointId& control);
Result<void> save_keyed_state(const std::filesystem::path& state_dir, std::string_view file,
                              const proto::EndpointId& control, std::span<const std::uint8_t> body);

}  // namespace quorvel::mesh
