#!/usr/bin/python3
# A stand-in for the desktop's notification service on the session bus the
# tests start: it owns org.freedesktop.Notifications and prints each
# notification it is given as one JSON line.
import json

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        self.next = 0
        super().__init__(dbus.service.BusName(NAME, bus), "/org/freedesktop/Notifications")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next += 1
        print(json.dumps({"app": str(app), "replaces": int(replaces), "icon": str(icon), "summary": str(summary),
                          "body": str(body), "actions": [str(a) for a in actions],
                          "hints": {str(k): str(v) for k, v in hints.items()}, "timeout": int(timeout)}), flush=True)
        return dbus.UInt32(self.next)

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "quorvel tests", "1", "1.2")


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
Notifications(dbus.SessionBus())
print(json.dumps({"event": "ready"}), flush=True)
GLib.MainLoop().run()
