# A Secret Service that lists an item it cannot return, as a keyring with a
# damaged store or a broken back end does: every search finds one unlocked
# item, and then
#   no-object  the item's path has no object behind it (libsecret reads
#              that as an item deleted meanwhile), or
#   no-secret  the item is there but its secret is never handed out.
# Only what libsecret asks of a store to search, load and delete is served.
# Prints "ready" once it owns the name.
# usage: /usr/bin/python3 -I unserving_secrets.py MODE  (DBUS_SESSION_BUS_ADDRESS names the bus)
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ITEM = COLLECTION + "/1"
SESSION = ROOT + "/session/1"

SERVICE_XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/>
      <arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>
"""

ITEM_XML = """
<node>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete">
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/>
      <arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
</node>
"""


def service_call(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "OpenSession":
        algorithm = params.unpack()[0]
        if algorithm != "plain":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "only plain sessions here")
            return
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), SESSION)))
    elif method == "SearchItems":
        invocation.return_value(GLib.Variant("(aoao)", ([ITEM], [])))
    elif method == "Unlock":
        invocation.return_value(GLib.Variant("(aoo)", (params.unpack()[0], "/")))
    elif method == "GetSecrets":
        invocation.return_value(GLib.Variant("(a{o(oayays)})", ({},)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def service_property(_conn, _sender, _path, _iface, name):
    if name == "Collections":
        return GLib.Variant("ao", [COLLECTION])
    return None


def item_call(_conn, _sender, _path, _iface, method, _params, invocation):
    if method == "Delete":
        invocation.return_value(GLib.Variant("(o)", ("/",)))
    else:
        invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "the secret cannot be read")


def item_property(_conn, _sender, _path, _iface, name):
    values = {
        "Locked": GLib.Variant("b", False),
        "Attributes": GLib.Variant("a{ss}", {"service": "any", "account": "any"}),
        "Label": GLib.Variant("s", "listed, never served"),
        "Created": GLib.Variant("t", 0),
        "Modified": GLib.Variant("t", 0),
    }
    return values.get(name)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode not in ("no-object", "no-secret"):
        print("usage: unserving_secrets.py no-object|no-secret", file=sys.stderr)
        return 2
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    service = Gio.DBusNodeInfo.new_for_xml(SERVICE_XML).interfaces[0]
    bus.register_object(ROOT, service, service_call, service_property, None)
    if mode == "no-secret":
        item = Gio.DBusNodeInfo.new_for_xml(ITEM_XML).interfaces[0]
        bus.register_object(ITEM, item, item_call, item_property, None)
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
