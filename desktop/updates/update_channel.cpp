/*
 * Turns the typed name into a device number and the number into its recorded channel; a miss at
 * either step gives Stable.
 */
#include "desktop/updates/update_channel.hpp"

#include "base/code_points.hpp"
#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {

proto::UpdateChannel channel_of_device(const ChannelSettings& settings, const ChannelWish& wish) {
  if (!wish.device || !wish.about_channels) return proto::UpdateChannel::Stable;
  const std::string name = lower(trim_space(*wish.device));
  for (const auto& device : settings.devices) {
    if (device.name != name) continue;
    const auto recorded = settings.by_number.find(device.number);
    if (recorded != settings.by_number.end()) return recorded->second;
    // The first device of that name decides, even with no channel recorded.
    break;
  }
  return proto::UpdateChannel::Stable;
}

}  // namespace quorvel::desktop
