#!/usr/bin/python3
# A stand-in for the desktop's status-notifier watcher and tray host, on the
# session bus the tests start. It owns org.kde.StatusNotifierWatcher, takes
# the items that register, reads each one's properties and menu as a tray
# host would, and prints what it found as one JSON line per change:
#
#   {"event": "registered", "service": ..., "id": ..., "title": ...,
#    "tooltip": [title, description], "icons": [[w, h, n], ...]}
#   {"event": "layout", "revision": n, "items": [{"id": .., "label": ..,
#    "enabled": .., "type": .., "toggle": .., "children": [...]}, ...]}
#   {"event": "clicked", "label": ...}
#
# Commands, one a line, appended by the test to the file given as argument:
#   click <label>     sends the menu's "clicked" event for that entry
#   click <menu> > <label>   the same for the entry of that submenu
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def say(**fields):
    print(json.dumps(fields), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.layout = None
        self.menu = None
        name = dbus.service.BusName(WATCHER, bus)
        super().__init__(name, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        GLib.idle_add(self.read_item, str(service), path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    def read_item(self, service, path):
        item = self.bus.get_object(service, path)
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        get = lambda name: props.Get(ITEM, name)
        tooltip = get("ToolTip")
        icons = [[int(w), int(h), len(data)] for (w, h, data) in get("IconPixmap")]
        first = get("IconPixmap")[0]
        argb = bytes(first[2][: 4 * int(first[0]) * int(first[1])])
        centre = 4 * (int(first[1]) // 2 * int(first[0]) + int(first[0]) // 2)
        say(event="registered", service=service, id=str(get("Id")), title=str(get("Title")),
            status=str(get("Status")), tooltip=[str(tooltip[2]), str(tooltip[3])], icons=icons,
            corner=list(argb[0:4]), centre=list(argb[centre:centre + 4]))
        self.menu = dbus.Interface(self.bus.get_object(service, str(get("Menu"))), MENU)
        self.bus.add_signal_receiver(self.layout_updated, "LayoutUpdated", MENU, service)
        self.bus.add_signal_receiver(self.icon_updated, "NewIcon", ITEM, service)
        self.items.append((service, path))
        self.read_layout()
        return False

    def icon_updated(self):
        service, path = self.items[-1]
        props = dbus.Interface(self.bus.get_object(service, path), "org.freedesktop.DBus.Properties")
        first = props.Get(ITEM, "IconPixmap")[0]
        argb = bytes(first[2])
        say(event="icon", corner=list(argb[0:4]))

    def layout_updated(self, revision, parent):
        self.read_layout()

    def read_layout(self):
        revision, root = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))

        def entry(node):
            node_id, props, children = node
            return {
                "id": int(node_id),
                "label": str(props.get("label", "")),
                "enabled": bool(props.get("enabled", True)),
                "type": str(props.get("type", "standard")),
                "toggle": int(props.get("toggle-state", -1)),
                "children": [entry(c) for c in children],
            }

        self.layout = entry(root)
        say(event="layout", revision=int(revision), items=self.layout["children"])

    def click(self, path):
        def find(node, label):
            if node["label"] == label:
                return node
            for c in node["children"]:
                found = find(c, label)
                if found is not None:
                    return found
            return None

        found = self.layout
        for label in path.split(" > "):
            found = find(found, label) if found else None
        label = path
        if found is None:
            say(event="missing", label=label)
            return
        self.menu.Event(found["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        say(event="clicked", label=label)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    commands = sys.argv[1]
    seen = [0]

    def poll():
        if os.path.exists(commands):
            with open(commands) as f:
                lines = f.read().splitlines()
            for line in lines[seen[0]:]:
                if line.startswith("click "):
                    watcher.click(line[len("click "):])
            seen[0] = len(lines)
        return True

    GLib.timeout_add(50, poll)
    say(event="ready")
    GLib.MainLoop().run()


main()
