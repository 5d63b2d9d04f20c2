#pragma once
// Desktop notifications: the machines that went offline or came back, told
// through the desktop's notification service on the session bus while the
// window may be hidden.
//
//   org.freedesktop.Notifications /org/freedesktop/Notifications Notify(
//     "Quorvel", 0, "quorvel", summary, body, [], {"desktop-entry": "quorvel"}, -1)
//
// Each notification is sent from a short-lived thread of its own, so that a
// slow or missing service never holds up the window; a failure costs that
// one notification and a warning in the log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

struct Notice {
  std::string summary;
  std::string body;
};

// "&" as "&amp;", then "<" as "&lt;"; nothing else.
std::string escape_notification_body(std::string_view body);

// Sends one notification and waits for the service's answer. Blocks.
Result<void> notify_desktop(const Notice& notice);
// On a thread named "notification" of its own, not waited for.
void show_notification(Notice notice);

inline constexpr auto machine_change_settle = std::chrono::seconds(10);

struct MachineState {
  std::string name;
  proto::EndpointId id{};
  bool online = false;
};

// What was last announced for every machine; a change is told once it has
// lasted 10 seconds, all changes that come due in one frame in at most two
// notices (offline first).
struct MachineNotices {
  struct Entry {
    std::optional<std::chrono::steady_clock::time_point> since;
    bool announced = false;
  };
  std::unordered_map<std::string, Entry> memory;  // by the id in hex

  struct Changes {
    std::vector<Notice> notices;
    std::optional<std::chrono::steady_clock::duration> next_due;
  };
  Changes changes(std::chrono::steady_clock::time_point now, const std::vector<MachineState>& machines);
};

// None for no names; "nas went offline"; "3 machines are back online" with
// the names as a list in the body.
std::optional<Notice> machine_change_notice(const std::vector<std::string>& names, std::string_view verb);

}  // namespace quorvel::desktop
