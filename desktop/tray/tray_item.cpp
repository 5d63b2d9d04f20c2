/*
 * Serves the tray icon and its menu as two objects on one session bus connection. TrayItem::start
 * flattens the menu into items with numeric ids, registers the handlers, starts the bus's thread
 * and then looks for a watcher. Handlers on that thread read the state that TrayItem::update
 * replaces, so both sides take Impl's mutex. After an update, signals tell hosts to read the icon,
 * tip and layout again; clicks come back by item id and leave through on_action.
 */
#include "desktop/tray/tray_item.hpp"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "desktop/tray/logo_pixels.hpp"

namespace quorvel::desktop {

namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
// The watcher is given only a bus name, and hosts then look for the item at this well-known path.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

// One menu entry in the form the bus methods answer from.
struct MenuItem {
  std::int32_t parent = 0;
  Props props;
  std::vector<std::int32_t> children;
  // Set for actions and checks only; a click on an item without it has no effect.
  std::optional<TrayAction> action;
};

// The menu's items by id; 0 is the root.
std::map<std::int32_t, MenuItem> flatten(const TrayMenu& menu) {
  std::map<std::int32_t, MenuItem> items;
  items[0].props["children-display"] = sdbus::Variant(std::string("submenu"));
  std::int32_t next = 1;
  std::function<void(std::int32_t, const std::vector<TrayEntry>&)> add = [&](std::int32_t parent,
                                                                             const std::vector<TrayEntry>& entries) {
    for (const auto& entry : entries) {
      // Ids count up depth first. A label, a submenu with one action and a separator get 1, 2, 4,
      // and the action inside gets 3; the root's children are then 1, 2, 4.
      const std::int32_t id = next++;
      MenuItem item;
      item.parent = parent;
      item.props["visible"] = sdbus::Variant(true);
      std::visit(Overload{
                     [&](const tray_entry::Label& l) {
                       item.props["label"] = sdbus::Variant(tray_label(l.text));
                       item.props["enabled"] = sdbus::Variant(false);
                     },
                     [&](const tray_entry::Action& a) {
                       item.props["label"] = sdbus::Variant(tray_label(a.text));
                       item.props["enabled"] = sdbus::Variant(true);
                       item.action = a.action;
                     },
                     [&](const tray_entry::Check& c) {
                       item.props["label"] = sdbus::Variant(tray_label(c.text));
                       item.props["enabled"] = sdbus::Variant(true);
                       item.props["toggle-type"] = sdbus::Variant(std::string("checkmark"));
                       // The value is an explicit 32-bit integer because a variant carries its
                       // type over the bus, and a bool would arrive as another type.
                       item.props["toggle-state"] = sdbus::Variant(std::int32_t{c.ticked ? 1 : 0});
                       item.action = c.action;
                     },
                     [&](const tray_entry::Separator&) {
                       item.props["type"] = sdbus::Variant(std::string("separator"));
                     },
                     [&](const std::shared_ptr<const TraySubmenu>& s) {
                       item.props["label"] = sdbus::Variant(tray_label(s->text));
                       item.props["enabled"] = sdbus::Variant(true);
                       item.props["children-display"] = sdbus::Variant(std::string("submenu"));
                     },
                 },
                 entry);
      items[parent].children.push_back(id);
      // Stored before the submenu is walked: the nested call appends to this item's children, and
      // a later store would overwrite them.
      items[id] = std::move(item);
      if (auto* s = std::get_if<std::shared_ptr<const TraySubmenu>>(&entry)) add(id, (*s)->entries);
    }
  };
  add(0, menu.entries);
  return items;
}

// No names means all properties; names that the item lacks are left out without an error.
Props selected(const Props& props, const std::vector<std::string>& names) {
  if (names.empty()) return props;
  Props out;
  for (const auto& n : names)
    if (auto it = props.find(n); it != props.end()) out.insert(*it);
  return out;
}

// Builds the nested layout below one item. The id must exist, as at() throws otherwise; GetLayout
// checks it first.
Layout layout_of(const std::map<std::int32_t, MenuItem>& items, std::int32_t id, std::int32_t depth,
                 const std::vector<std::string>& names) {
  const auto& item = items.at(id);
  std::vector<sdbus::Variant> children;
  // Depth 0 stops, and a negative depth goes all the way down. Depth 1 from the root gives its
  // direct children, each with an empty child list.
  if (depth != 0)
    for (auto child : item.children) children.emplace_back(layout_of(items, child, depth < 0 ? -1 : depth - 1, names));
  return Layout{id, selected(item.props, names), std::move(children)};
}

}  // namespace

// Going byte by byte is fine for UTF-8, where no byte of a longer character equals "_". "my_nas"
// becomes "my__nas".
std::string tray_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::vector<std::uint8_t> tray_icon_argb(int size, bool dimmed) {
  // The dimmed icon is a grey square with a white mark and a ring for the dot; the normal one has
  // a green square, a dark mark and a full dot.
  const auto style = dimmed ? logo_style(true, 90, 98, 114, true, 255, 255, 255)
                            : logo_style(true, 94, 224, 192, false, 6, 34, 28);
  auto rgba = rasterize_logo(size, style);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Alpha is saved first and the colours move from the back, so no byte is overwritten before it
    // is read: 94, 224, 192, 255 becomes 255, 94, 224, 192.
    const std::uint8_t a = rgba[i + 3];
    rgba[i + 3] = rgba[i + 2];
    rgba[i + 2] = rgba[i + 1];
    rgba[i + 1] = rgba[i];
    rgba[i] = a;
  }
  return rgba;
}

// State shared between the bus's thread and the callers of TrayItem. The callbacks are set before
// the event loop starts and not replaced afterwards, so they are read without the lock.
struct TrayItem::Impl {
  // Declared first and so destroyed last, after the objects and the proxy that were created on it.
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IObject> item;
  std::unique_ptr<sdbus::IObject> menu_object;
  std::unique_ptr<sdbus::IProxy> dbus;
  std::string name;
  OnAction on_action;
  std::shared_ptr<Repainter> repaint;
  // Starts true, so finding no watcher at the start counts as a change and asks for a repaint,
  // while finding one does not.
  std::atomic<bool> present{true};

  // Guards the menu, the items and the revision, which have to change together.
  std::mutex mutex;
  TrayMenu menu;
  std::map<std::int32_t, MenuItem> items;
  std::uint32_t revision = 1;

  void set_present(bool now) {
    // The exchange yields the old value in one step, so a repaint is requested only on a real
    // change, whichever thread calls. The repainter may be null.
    if (present.exchange(now) != now && repaint) repaint->request_repaint();
  }

  // Runs on the thread of start and, when a watcher appears later, on the bus's thread. It expects
  // no reply, so the event loop is not held up waiting for one.
  void register_with_watcher() {
    try {
      auto watcher = sdbus::createProxy(*bus, watcher_name, "/StatusNotifierWatcher");
      watcher->callMethod("RegisterStatusNotifierItem").onInterface(watcher_name).withArguments(name).dontExpectReply();
      set_present(true);
    } catch (const sdbus::Error&) {
      set_present(false);
    }
  }

  // Draws the icons afresh on each read. The flag is a parameter so that this needs no lock.
  std::vector<Pixmap> pixmaps(bool dimmed) const {
    std::vector<Pixmap> out;
    for (int size : {22, 32, 48}) out.push_back(Pixmap{size, size, tray_icon_argb(size, dimmed)});
    return out;
  }

  ToolTip tool_tip() {
    std::lock_guard lock(mutex);
    // The first line of the tip is the title and the rest the description: "A\nB\nC" gives "A" and
    // "B\nC". Without a newline the whole tip is the title.
    const auto nl = menu.tip.find('\n');
    const std::string title = menu.tip.substr(0, nl);
    const std::string description = nl == std::string::npos ? "" : menu.tip.substr(nl + 1);
    return ToolTip{std::string(), std::vector<Pixmap>{}, title, description};
  }

  bool dimmed() {
    std::lock_guard lock(mutex);
    return menu.dimmed;
  }
};

TrayItem::TrayItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayItem::~TrayItem() {
  // The loop ends before any member goes, because the handlers use a raw pointer to Impl, and its
  // mutex is destroyed ahead of the bus objects.
  if (impl_ && impl_->bus) {
    // An exception must not leave a destructor, so an error here is dropped.
    try {
      impl_->bus->leaveEventLoop();
    } catch (const sdbus::Error&) {
    }
  }
}

// Reads an atomic, so it needs no lock and never waits for a bus handler.
bool TrayItem::present() const { return impl_->present; }

Result<std::unique_ptr<TrayItem>> TrayItem::start(TrayMenu first, OnAction on_action,
                                                  std::shared_ptr<Repainter> repaint) {
  auto impl = std::make_unique<Impl>();
  impl->on_action = std::move(on_action);
  impl->repaint = std::move(repaint);
  impl->menu = std::move(first);
  // The state is complete before the first handler can run, so a host's first read already finds
  // the whole menu.
  impl->items = flatten(impl->menu);
  // The handlers keep this pointer. It stays valid when the unique_ptr moves into the TrayItem,
  // since the Impl itself does not move.
  Impl* self = impl.get();
  try {
    // The process id keeps names of different processes apart, as in
    // "org.kde.StatusNotifierItem-4242-1". The ending is fixed, so the name is unique per process,
    // not per TrayItem.
    impl->name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    impl->bus = sdbus::createSessionBusConnection(impl->name);

    impl->item = sdbus::createObject(*impl->bus, item_path);
    auto& item = *impl->item;
    item.registerProperty("Id").onInterface(item_interface).withGetter([] { return std::string("quorvel"); });
    item.registerProperty("Title").onInterface(item_interface).withGetter([] { return std::string("Quorvel"); });
    item.registerProperty("Category").onInterface(item_interface).withGetter([] {
      return std::string("ApplicationStatus");
    });
    item.registerProperty("Status").onInterface(item_interface).withGetter([] { return std::string("Active"); });
    item.registerProperty("WindowId").onInterface(item_interface).withGetter([] { return std::int32_t{0}; });
    // Served although there is nothing to show in them, so that a host reading them gets a value
    // of the right type and no error.
    for (const char* empty :
         {"IconName", "IconThemePath", "OverlayIconName", "AttentionIconName", "AttentionMovieName"})
      item.registerProperty(empty).onInterface(item_interface).withGetter([] { return std::string(); });
    for (const char* none : {"OverlayIconPixmap", "AttentionIconPixmap"})
      item.registerProperty(none).onInterface(item_interface).withGetter([] { return std::vector<Pixmap>{}; });
    // The flag is copied under the lock, which is released before the three sizes are drawn, so
    // update does not wait for the drawing.
    item.registerProperty("IconPixmap").onInterface(item_interface).withGetter([self] {
      return self->pixmaps(self->dimmed());
    });
    item.registerProperty("ToolTip").onInterface(item_interface).withGetter([self] { return self->tool_tip(); });
    item.registerProperty("ItemIsMenu").onInterface(item_interface).withGetter([] { return false; });
    item.registerProperty("Menu").onInterface(item_interface).withGetter([] { return sdbus::ObjectPath(menu_path); });
    // Activate, SecondaryActivate, Scroll and ContextMenu are answered but do nothing; choices
    // come only through the menu object's events.
    item.registerMethod("Activate").onInterface(item_interface).withInputParamNames("x", "y").implementedAs(
        [](std::int32_t, std::int32_t) {});
    item.registerMethod("SecondaryActivate").onInterface(item_interface).withInputParamNames("x", "y").implementedAs(
        [](std::int32_t, std::int32_t) {});
    item.registerMethod("Scroll").onInterface(item_interface).withInputParamNames("delta", "orientation").implementedAs(
        [](std::int32_t, const std::string&) {});
    item.registerMethod("ContextMenu").onInterface(item_interface).withInputParamNames("x", "y").implementedAs(
        [](std::int32_t, std::int32_t) {});
    item.registerSignal("NewIcon").onInterface(item_interface);
    item.registerSignal("NewToolTip").onInterface(item_interface);
    item.registerSignal("NewTitle").onInterface(item_interface);
    item.registerSignal("NewStatus").onInterface(item_interface).withParameters<std::string>("status");
    item.finishRegistration();

    impl->menu_object = sdbus::createObject(*impl->bus, menu_path);
    auto& m = *impl->menu_object;
    m.registerProperty("Version").onInterface(menu_interface).withGetter([] { return std::uint32_t{3}; });
    m.registerProperty("TextDirection").onInterface(menu_interface).withGetter([] { return std::string("ltr"); });
    m.registerProperty("Status").onInterface(menu_interface).withGetter([] { return std::string("normal"); });
    m.registerProperty("IconThemePath").onInterface(menu_interface).withGetter([] {
      return std::vector<std::string>{};
    });
    m.registerMethod("GetLayout")
        .onInterface(menu_interface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([self](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
          std::lock_guard lock(self->mutex);
          // The error goes back to the host as a D-Bus error reply. The check also keeps layout_of
          // from meeting an unknown id.
          if (!self->items.count(parent)) throw sdbus::Error("com.canonical.dbusmenu.Error", "no such item");
          // Revision and layout are read under one lock, so they belong to the same menu.
          return std::tuple<std::uint32_t, Layout>(self->revision, layout_of(self->items, parent, depth, names));
        });
    m.registerMethod("GetGroupProperties")
        .onInterface(menu_interface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([self](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
          std::lock_guard lock(self->mutex);
          std::vector<sdbus::Struct<std::int32_t, Props>> out;
          // An empty id list asks for all items, the root included; otherwise ids that do not
          // exist are skipped.
          if (ids.empty()) {
            for (const auto& [id, item] : self->items) out.emplace_back(id, selected(item.props, names));
          } else {
            for (auto id : ids)
              if (auto it = self->items.find(id); it != self->items.end())
                out.emplace_back(id, selected(it->second.props, names));
          }
          return out;
        });
    m.registerMethod("GetProperty")
        .onInterface(menu_interface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([self](std::int32_t id, const std::string& name) {
          std::lock_guard lock(self->mutex);
          auto it = self->items.find(id);
          // Here, unlike in the group call, a missing item or property is an error, as a single
          // value has no way to be left out.
          if (it == self->items.end() || !it->second.props.count(name))
            throw sdbus::Error("com.canonical.dbusmenu.Error", "no such property");
          return it->second.props.at(name);
        });
    // Shared by Event and EventGroup, so a click acts the same whether it arrives alone or in a
    // batch.
    auto event = [self](std::int32_t id, const std::string& kind) {
      // Hosts also report events such as hovering or opening; these are ignored.
      if (kind != "clicked") return;
      // The action is copied out and the lock released before the callback runs. The mutex is not
      // recursive, so a callback that calls update would otherwise deadlock.
      std::optional<TrayAction> action;
      {
        std::lock_guard lock(self->mutex);
        if (auto it = self->items.find(id); it != self->items.end()) action = it->second.action;
      }
      if (action && self->on_action) self->on_action(*action);
    };
    m.registerMethod("Event")
        .onInterface(menu_interface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([event](std::int32_t id, const std::string& kind, const sdbus::Variant&, std::uint32_t) {
          event(id, kind);
        });
    m.registerMethod("EventGroup")
        .onInterface(menu_interface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs(
            [event](
                const std::vector<sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>>& events) {
              for (const auto& e : events) event(e.get<0>(), e.get<1>());
              return std::vector<std::int32_t>{};
            });
    // No update is ever needed before showing, because update has already replaced the items and
    // sent LayoutUpdated.
    m.registerMethod("AboutToShow")
        .onInterface(menu_interface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](std::int32_t) { return false; });
    m.registerMethod("AboutToShowGroup")
        .onInterface(menu_interface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([](const std::vector<std::int32_t>&) {
          return std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>>{};
        });
    m.registerSignal("LayoutUpdated")
        .onInterface(menu_interface)
        .withParameters<std::uint32_t, std::int32_t>("revision", "parent");
    m.registerSignal("ItemsPropertiesUpdated")
        .onInterface(menu_interface)
        .withParameters<std::vector<sdbus::Struct<std::int32_t, Props>>,
                        std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>("updatedProps",
                                                                                            "removedProps");
    m.finishRegistration();

    impl->dbus = sdbus::createProxy(*impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Follows the watcher as it comes and goes. An empty new owner means that the name has left
    // the bus; any other owner is a new watcher that does not know this item yet.
    impl->dbus->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([self](const std::string& name, const std::string&, const std::string& owner) {
          if (name != watcher_name) return;
          if (owner.empty())
            self->set_present(false);
          else
            self->register_with_watcher();
        });
    impl->dbus->finishRegistration();
    // From here on handlers may run on the bus's thread, so all objects and signal handlers are
    // registered before it.
    impl->bus->enterEventLoopAsync();

    // Asked after the subscription: a watcher that appears between the two steps is reported by
    // the signal, where the opposite order could miss it.
    bool has_watcher = false;
    impl->dbus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(watcher_name))
        .storeResultsTo(has_watcher);
    if (has_watcher)
      impl->register_with_watcher();
    else
      impl->set_present(false);
  } catch (const sdbus::Error& e) {
    return fail(e.getMessage().empty() ? e.getName() : e.getName() + ": " + e.getMessage());
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TrayItem>(new TrayItem(std::move(impl)));
}

void TrayItem::update(TrayMenu menu) {
  bool icon_changed = false;
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // An equal menu keeps its revision and sends no signal, so calling this often with the same
    // menu costs hosts nothing.
    if (menu == impl_->menu) return;
    // Compared before the move below replaces the old menu.
    icon_changed = menu.dimmed != impl_->menu.dimmed;
    impl_->menu = std::move(menu);
    impl_->items = flatten(impl_->menu);
    // The new number is copied for the signal, which is sent without the lock.
    revision = ++impl_->revision;
  }
  // A failed signal is dropped: the new menu is already stored, and a host gets it with its next
  // read.
  try {
    // Only the dimmed flag chooses the pixels, so hosts fetch the icon again only when it flips.
    if (icon_changed) impl_->item->emitSignal("NewIcon").onInterface(item_interface);
    impl_->item->emitSignal("NewToolTip").onInterface(item_interface);
    // Parent 0 marks the whole tree as changed, which is needed because flatten numbers all items
    // anew.
    impl_->menu_object->emitSignal("LayoutUpdated")
        .onInterface(menu_interface)
        .withArguments(revision, std::int32_t{0});
  } catch (const sdbus::Error&) {
  }
}

}  // namespace quorvel::desktop
