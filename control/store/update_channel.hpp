#pragma once
// A network's update channel from the text of its `update_channel` column:
// trimmed of Unicode white space, ASCII letters in lower case, "dev" or
// "stable"; anything else is no channel.

#include <optional>
#include <string_view>

#include "proto/member.hpp"

namespace quorvel::store {

std::optional<proto::UpdateChannel> parse_update_channel(std::string_view text);

}  // namespace quorvel::store
