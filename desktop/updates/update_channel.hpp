#pragma once
// The channel of a device that a website's wish names. (The channel's name,
// "dev" or "stable", is proto::channel_name.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::desktop {

// The network's channel settings: its devices by name and number, and the
// channel recorded for a device's number.
struct ChannelSettings {
  struct Device {
    std::string name;
    std::uint64_t number = 0;
  };
  std::vector<Device> devices;
  std::map<std::uint64_t, proto::UpdateChannel> by_number;
};

// What of a website's wish the channel of a device depends on: the device
// it names, as typed, and whether it asks about channels.
struct ChannelWish {
  std::optional<std::string> device;
  bool about_channels = false;
};

// For a wish that names a device and asks about channels: the channel
// recorded for that device (its name trimmed and lower-cased, then looked up
// among the network's devices). In every other case, Stable.
proto::UpdateChannel channel_of_device(const ChannelSettings& settings, const ChannelWish& wish);

}  // namespace quorvel::desktop
