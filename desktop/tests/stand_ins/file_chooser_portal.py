#!/usr/bin/python3
# A stand-in for the desktop portal's file chooser on the session bus the
# tests start. Each OpenFile or SaveFile call is printed as one JSON line;
# after --delay seconds the request answers with the --answer addresses
# (or as cancelled with --cancel) on the request object the caller named.
import argparse
import json

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REQUEST = "org.freedesktop.portal.Request"

parser = argparse.ArgumentParser()
parser.add_argument("--answer", action="append", default=[])
parser.add_argument("--cancel", action="store_true")
parser.add_argument("--delay", type=float, default=0.3)
args = parser.parse_args()


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


def plain(value):
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    if isinstance(value, dbus.Boolean):
        return bool(value)
    return str(value)


class FileChooser(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.requests = []
        super().__init__(dbus.service.BusName(NAME, bus), PATH)

    def ask(self, method, title, options, sender):
        print(json.dumps({"method": method, "title": str(title),
                          "options": {str(k): plain(v) for k, v in options.items()}}), flush=True)
        token = str(options.get("handle_token", "t"))
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path)
        self.requests.append(request)

        def answer():
            if args.cancel:
                request.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            else:
                uris = dbus.Array(args.answer, signature="s")
                request.Response(dbus.UInt32(0), dbus.Dictionary({"uris": uris}, signature="sv"))
            return False

        GLib.timeout_add(int(args.delay * 1000), answer)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        return self.ask("OpenFile", title, options, sender)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender=None):
        return self.ask("SaveFile", title, options, sender)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
FileChooser(dbus.SessionBus())
print(json.dumps({"event": "ready"}), flush=True)
GLib.MainLoop().run()
