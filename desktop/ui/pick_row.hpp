#pragma once
// One row standing for a machine in a list to pick a machine from: a
// status dot, the machine's name and a short text at the right. A row
// that carries a reason is drawn muted, shows the reason instead of its
// detail, and cannot be clicked.

#include <optional>
#include <string_view>

namespace quorvel::desktop {

struct MachinePickRow {
  std::optional<std::string_view> reason;
  std::string_view name;
  std::string_view detail;
  bool online = false;
  bool selected = false;
};

// Across the area, `height` points high; true in the frame it was clicked.
bool machine_pick_row(const MachinePickRow& row, float height);

}  // namespace quorvel::desktop
