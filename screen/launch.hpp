#pragma once
// Where the screen helper runs: the daemon usually is a system service
// without a display, while the screen belongs to the person signed in at the
// seat. find_session_display looks for that person's X display and
// authority file (from the seat's session and the environments of the
// user's processes); start_screen_helper starts the helper there, as that
// user, with standard input and output as pipes.
//
// A daemon that runs as root and cannot tell who sits at the seat, or finds
// no display of theirs, starts no helper: it never runs the helper as root,
// nor shows a display whose owner it does not know. Switching to the user drops all of the daemon's supplementary
// groups. The helper inherits the daemon's environment with DISPLAY and
// XAUTHORITY set as found, and, as another user, that user's HOME, USER
// and LOGNAME.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel::screen {

struct SessionDisplay {
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  // The daemon runs as root and found no user, or no display of theirs, to
  // run the helper with.
  bool refused = false;
  bool operator==(const SessionDisplay&) const = default;
};

// Where the search looks; tests give folders of their own.
struct SessionPlaces {
  std::filesystem::path seats = "/run/systemd/seats";
  std::filesystem::path sessions = "/run/systemd/sessions";
  std::filesystem::path proc = "/proc";
  // The daemon's own environment's DISPLAY; read from the process when unset.
  std::optional<std::optional<std::string>> own_display;
  std::optional<std::optional<std::string>> own_xauthority;
  // The daemon's own user (the owner of /proc/self) when set.
  std::optional<std::uint32_t> own_uid;
};

SessionDisplay find_session_display(const SessionPlaces& places = {});

// The helper's command line after the program.
std::vector<std::string> helper_arguments(bool view_only, std::optional<std::uint32_t> monitor);

struct StartedHelper {
  pid_t pid = -1;
  int stdin_fd = -1;   // to write the helper's input
  int stdout_fd = -1;  // to read its output
};

inline constexpr std::string_view no_seat_user_text = "nobody is signed in at this machine's screen";

// Starts `program` with the helper's arguments in the session found; the
// caller owns the process and both descriptors.
Result<StartedHelper> start_screen_helper(const std::filesystem::path& program, bool view_only,
                                          std::optional<std::uint32_t> monitor, const SessionPlaces& places = {});

}  // namespace quorvel::screen
