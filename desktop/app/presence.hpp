#pragma once
// The presence channel: the one way into the window's thread from outside
// it. The app link (later starts and the command-line tool), the tray item
// and the quit event post requests and tray actions on it, each followed by
// a repaint request; only the per-frame logic reads it, without waiting.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "desktop/state/page.hpp"
#include "desktop/ui/ui_context.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// One request of a later start or of the command-line tool, and its line on
// the app link.
namespace app_request {
struct Show {  // "show"
  bool operator==(const Show&) const = default;
};
struct OpenPage {  // "page {name}"
  Page page = Page::machines;
  bool operator==(const OpenPage&) const = default;
};
struct Open {  // "open {text}": a machine by its endpoint id
  std::string text;
  // Not on the line: the same message also asked for the Screens page, so
  // the machine's screen opens, as --open with --page screens does at start.
  bool screen = false;
  bool operator==(const Open&) const = default;
};
struct Quit {  // "quit"
  bool operator==(const Quit&) const = default;
};
struct CommandLine {  // "command-line": the command-line tool asks for the app's network
  bool operator==(const CommandLine&) const = default;
};
}  // namespace app_request
using AppRequest = std::variant<app_request::Show, app_request::OpenPage, app_request::Open, app_request::Quit,
                                app_request::CommandLine>;

// What a tray menu item asks for.
enum class TrayKind : std::uint8_t {
  show = 0,
  settings = 1,
  quit = 2,
  copy_id = 3,
  machines = 4,
  open_terminal = 5,  // carries the machine's endpoint id
  autostart = 6,
  keep_running = 7,
  notify = 8,
  choose_exit = 9,  // carries the choice's index
};
struct TrayAction {
  TrayKind kind = TrayKind::show;
  proto::EndpointId machine{};
  std::uint8_t index = 0;
  bool operator==(const TrayAction&) const = default;
};

using PresenceMessage = std::variant<TrayAction, AppRequest>;

// Any number of senders on any thread, one reader that never waits.
class PresenceChannel {
 public:
  // False once the reader is gone.
  bool send(PresenceMessage message) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(message));
    return true;
  }
  std::optional<PresenceMessage> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<PresenceMessage> queue_;
  bool closed_ = false;
};

// Sends the message and asks for a frame so that the window takes it; a
// send to a channel whose reader is gone is dropped. Any thread.
inline void post_presence_request(PresenceChannel& channel, Repainter& repaint, PresenceMessage message) {
  if (channel.send(std::move(message))) repaint.request_repaint();
}

}  // namespace quorvel::desktop
