#pragma once
// The Screens page's open screen: at most one machine's screen at a time,
// the picture the window draws it from, and the session behind it. The
// viewer lives until it is closed or another machine's screen is opened;
// leaving the page lets go of whatever was held but keeps the session.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "desktop/screens/hand_over.hpp"
#include "desktop/screens/screen_session.hpp"
#include "desktop/ui/ui_context.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

struct AppState;

inline constexpr std::size_t screen_input_queue = 4096;

// The viewer's end of its session's input channel: dropping it closes the
// channel, which ends the session.
class ScreenInputEnd {
 public:
  ScreenInputEnd() = default;
  explicit ScreenInputEnd(Channel<proto::ScreenInput> channel) : channel_(std::move(channel)) {}
  ScreenInputEnd(ScreenInputEnd&& other) noexcept : channel_(std::move(other.channel_)), held_(std::move(other.held_)) {
    other.channel_.reset();
  }
  ScreenInputEnd& operator=(ScreenInputEnd&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
      held_ = std::move(other.held_);
      other.channel_.reset();
    }
    return *this;
  }
  ~ScreenInputEnd() { close(); }
  // Queued when there is room. A press or a move that finds the queue full
  // is dropped, but a release never is: it waits here, in order, and goes
  // first as soon as there is room, so that no key or button stays down on
  // the machine. Dropped when the session's side is gone.
  void send(proto::ScreenInput item) {
    if (!channel_) return;
    flush();
    if (held_.empty() && channel_->try_send(std::move(item)) != TrySend::full) return;
    if (is_release(item)) held_.push_back(std::move(item));
  }
  // Sends what waits; called every frame as well.
  void flush() {
    while (channel_ && !held_.empty()) {
      const auto sent = channel_->try_send(std::move(held_.front()));
      if (sent == TrySend::full) return;
      held_.pop_front();
    }
  }
  std::size_t held() const { return held_.size(); }

 private:
  static bool is_release(const proto::ScreenInput& item) {
    if (const auto* key = std::get_if<proto::screen_input::Key>(&item)) return !key->down;
    if (const auto* button = std::get_if<proto::screen_input::Button>(&item)) return !button->down;
    // The modifiers are a state: the latest one must arrive.
    return std::holds_alternative<proto::screen_input::Modifiers>(item);
  }
  void close() {
    if (channel_) channel_->close();
    channel_.reset();
    held_.clear();
  }
  std::optional<Channel<proto::ScreenInput>> channel_;
  std::deque<proto::ScreenInput> held_;
};

struct ScreenViewer {
  std::unique_ptr<Texture> picture;
  std::string name;
  std::string os;
  InputHandOver hands;
  std::shared_ptr<ScreenSession> session;
  ScreenInputEnd input;
  proto::EndpointId machine{};
  std::array<float, 2> pan{0.5f, 0.5f};
  bool view_only = false;
  bool one_to_one = false;
  std::optional<std::chrono::steady_clock::time_point> full_screen_since;
  bool toolbar_shown = false;
  // The picture area has the keyboard (it was clicked, nothing else was).
  bool keyboard = true;
};

namespace viewer_action {
struct Close {};
struct Retry {};
struct SetViewOnly {
  bool on = false;
};
struct ChooseMonitor {
  std::uint32_t index = 0;
};
struct SetFullScreen {
  bool on = false;
};
struct SendKeys {
  std::vector<proto::ScreenInput> items;
};
}  // namespace viewer_action
using ViewerAction = std::variant<viewer_action::Close, viewer_action::Retry, viewer_action::SetViewOnly,
                                  viewer_action::ChooseMonitor, viewer_action::SetFullScreen, viewer_action::SendKeys>;

// Where a picture of `width` x `height` pixels is drawn in `area` (points):
// fitted and centred, or in 100% mode one pixel per physical pixel (`ppp`
// of them a point), centred when it fits and else placed by the pan; its
// corner on a whole physical pixel.
PictureRect lay_out_picture(std::uint32_t width, std::uint32_t height, bool one_to_one, std::array<float, 2> pan,
                            const PictureRect& area, float ppp);

// Opens a machine's screen; this computer's own is refused with a toast, and
// the machine shown already keeps its running session.
void open_screen(std::optional<ScreenViewer>& slot, AppState& state, UiContext& ui, const std::string& name,
                 const proto::EndpointId& machine);
void start_screen_session(std::optional<ScreenViewer>& slot, AppState& state, UiContext& ui, const std::string& name,
                          const proto::EndpointId& machine, bool view_only, std::optional<std::uint32_t> monitor);
// Every frame in which another page is shown.
void leave_screens_page(std::optional<ScreenViewer>& slot, UiContext& ui);
// Dropped when the session's side is gone.
void queue_screen_input(ScreenViewer& viewer, proto::ScreenInput item);

// The keys menu's rows for the machine's system ("macos", "windows", ...).
struct ShortcutRow {
  std::string label;
  std::vector<proto::ScreenInput> items;
};
std::vector<ShortcutRow> remote_shortcut_keys(std::string_view os);

}  // namespace quorvel::desktop
