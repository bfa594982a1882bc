# A Secret Service that never answers: it owns org.freedesktop.secrets on
# the session bus and swallows every call made to it, as a keyring daemon
# stuck behind a prompt or hung would. Prints "ready" once it owns the name.
# usage: /usr/bin/python3 -I silent_secrets.py  (DBUS_SESSION_BUS_ADDRESS names the bus)
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"


def swallow(_connection, message, incoming):
    # A dropped call gets no reply at all, not even GDBus's own "unknown
    # method" error; everything else (our name request's reply) goes on.
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        return None
    return message


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.add_filter(swallow)
    reply = bus.call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        GLib.Variant("(su)", (NAME, 4)),  # DBUS_NAME_FLAG_DO_NOT_QUEUE
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:  # DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        print(f"{NAME} is owned by someone else", file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
