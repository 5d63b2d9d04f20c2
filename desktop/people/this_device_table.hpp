#pragma once
// The facts of this device that the settings show: its name in the network
// (or that it is in none), the person it belongs to, its device ID to give
// to an admin, and its role. The copy buttons say what they copied in a
// toast.

namespace quorvel::desktop {

struct AppState;

void this_device_table(AppState& state);

}  // namespace quorvel::desktop
