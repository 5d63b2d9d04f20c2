#pragma once
// The limits of a network's settings and their description in words.

#include <cstdint>
#include <string>

#include "control/server/control_server.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

inline constexpr std::uint32_t min_keep_days = 30;
inline constexpr std::uint32_t max_keep_days = 36500;
inline constexpr std::uint32_t max_map_size = 1000;
inline constexpr std::uint64_t min_device_age_secs = 3600;

// "new devices need approval, devices expire after 7d, devices report their
// connections, with a log of changes"
std::string describe_settings(const proto::NetworkSettings& settings);

// Removes the network's activity older than its keep period (the periodic
// upkeep calls it for every network that keeps activity); logs what it did.
void prune_old_activity(const ControlServer& server, std::string_view network);

}  // namespace quorvel::server
