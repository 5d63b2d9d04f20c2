#include "desktop/people/this_device_table.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "crypto/endpoint_id.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

void this_device_table(AppState& state) {
  const auto& link = state.link;
  const auto copied = [&](std::string_view label) { success_toast(state, fmt::format("{} copied", label)); };
  if (!link.my_name) {
    value_row("Name", "Not in a network");
  } else if (copy_row("Name", *link.my_name, false)) {
    copied("Name");
  }
  if (link.me && link.me->user && copy_row("Belongs to", *link.me->user, false)) copied("Belongs to");
  if (state.endpoint && copy_row("Device ID", crypto::format_endpoint_id(state.endpoint->id()), true))
    copied("Device ID");
  // In the column of the rows above: a table's cells of their own would fit
  // the texts to a width they measured while wrapping them.
  if (link.me) value_row("Role", link.me->role == proto::Role::Admin ? "Admin" : "Member");
}

}  // namespace quorvel::desktop
