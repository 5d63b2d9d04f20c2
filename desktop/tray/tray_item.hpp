#pragma once
// The tray icon on the session bus: a status-notifier item
// (org.kde.StatusNotifierItem at /StatusNotifierItem) with its menu
// (com.canonical.dbusmenu at /MenuBar), registered with the session's
// status-notifier watcher, and again whenever a watcher comes.
//
//   item properties   Id "quorvel", Title "Quorvel", Category ApplicationStatus,
//                     Status Active, IconPixmap 22, 32 and 48 pixels (ARGB32 in
//                     network order), ToolTip from the menu's tip, Menu /MenuBar
//   menu              GetLayout, GetGroupProperties, GetProperty, Event,
//                     EventGroup, AboutToShow, AboutToShowGroup; LayoutUpdated
//                     after every change
//
// A menu choice comes back as a TrayAction through `on_action`, on the bus's
// own thread. A missing watcher is no failure: `present()` is false until
// one comes.

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "desktop/app/presence.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "desktop/ui/ui_context.hpp"

namespace quorvel::desktop {

class TrayItem {
 public:
  using OnAction = std::function<void(const TrayAction&)>;

  // Connects to the session bus and serves the item; the error when it
  // cannot (no session bus).
  static Result<std::unique_ptr<TrayItem>> start(TrayMenu first, OnAction on_action,
                                                 std::shared_ptr<Repainter> repaint);
  ~TrayItem();

  // Serves a new menu; nothing happens when it equals the one shown.
  void update(TrayMenu menu);
  // A status-notifier watcher is there.
  bool present() const;

  struct Impl;

 private:
  explicit TrayItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The icon's pixels as the item serves them: ARGB32, network order.
std::vector<std::uint8_t> tray_icon_argb(int size, bool dimmed);
// Labels with every "_" doubled, so that no host takes it for an access key.
std::string tray_label(std::string_view text);

}  // namespace quorvel::desktop
