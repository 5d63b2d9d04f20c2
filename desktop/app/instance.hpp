#pragma once
// One running copy per state folder, and the app link through which later
// starts and the command-line tool reach it.
//
//   <state>/app.lock   never written; the running copy holds an exclusive
//                      flock on it for the life of its process
//   <state>/run/       0700: only the owning user reaches the socket inside
//   <state>/run/app    Unix stream socket, served only by the copy that holds
//                      the lock (a copy without it never takes the socket of
//                      the one that runs); removed by the copy that bound it
//                      when it ends
//
// A message, client to app: one line per request, each ended by a line
// feed, then one more line feed (a message without requests is a lone line
// feed); UTF-8, at most 4096 bytes. The answer, app to client: the answers
// of the message's "command-line" requests joined by one space, then a line
// feed. The app reads one more byte after answering, which waits until the
// client closes.
//
//   show                   bring the window to the front
//   page <name>            show the window on that page
//   open <endpoint id>     open a terminal to that machine
//   quit                   end the app
//   command-line           the command-line tool asks for the app's network

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/app/command_line_permission.hpp"
#include "desktop/app/presence.hpp"
#include "desktop/ui/ui_context.hpp"

namespace quorvel {
class Runtime;
}

namespace quorvel::desktop {

inline constexpr std::string_view app_lock_name = "app.lock";
inline constexpr std::size_t app_link_max_bytes = 4096;
inline constexpr std::size_t app_link_connections = 8;
inline constexpr auto app_link_limit = std::chrono::seconds(2);
inline constexpr int hand_over_attempts = 50;
inline constexpr int quit_attempts = 80;
inline constexpr auto instance_retry_pause = std::chrono::milliseconds(100);

std::filesystem::path app_link_path(const std::filesystem::path& state_dir);

std::string encode_app_request(const AppRequest& request);
// The message of a list of requests: each line and a line feed, then one more.
std::string encode_app_message(const std::vector<AppRequest>& requests);
std::optional<AppRequest> parse_app_request(std::string_view line);

// The lock file of the running copy; closed when this goes.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

struct InstanceOutcome {
  bool handed_over = false;
  // Present when this process is the first copy.
  std::optional<InstanceLock> lock;
};

// Takes the lock, or hands the requests to the copy that holds it (up to 50
// attempts 100 ms apart, each bounded by 2 seconds). Neither: this process
// goes on as a first copy without the lock (and without the app link).
InstanceOutcome lock_app_instance(Runtime& runtime, const std::filesystem::path& state_dir,
                                  const std::vector<AppRequest>& requests);

// True once no copy runs for the folder (or none ran); asks the running copy
// to quit until one request is delivered, for up to 80 attempts.
bool quit_running_app(Runtime& runtime, const std::filesystem::path& state_dir);

// One message to the running copy; true only when a byte came back within
// 2 seconds. Blocks the calling thread (never a thread of `runtime`).
bool hand_over_request(Runtime& runtime, const std::filesystem::path& state_dir,
                       const std::vector<AppRequest>& requests);

// Connects, writes the message and reads one byte.
Task<Result<char>> ask_app_link(std::filesystem::path state_dir, std::string message);

struct AppLinkState {
  std::shared_ptr<PresenceChannel> presence;
  std::shared_ptr<Repainter> repaint;
  std::shared_ptr<CommandLinePermission> permission;
};

// Serves run/app until an error or the end of the run time ends it (the
// socket file goes then, where it is still this server's): at most 8
// connections at a time, each answered within 2 seconds or dropped. A failure to set up the socket
// or to accept is logged as a warning and ends the task; the app goes on.
Task<void> serve_instance(std::filesystem::path state_dir, AppLinkState state);

// The dispatch of one message's lines (exposed for the tests): the answer
// line that goes back, without its line feed.
std::string dispatch_app_link_message(std::string_view message, const AppLinkState& state);

}  // namespace quorvel::desktop
