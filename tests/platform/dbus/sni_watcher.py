"""A minimal StatusNotifierWatcher for tests, on the session bus it runs in.

Prints "bus ADDRESS PID" once the watcher's name is owned, then "registered SERVICE SENDER" for
every item that registers. With --hold it owns no name: it only keeps the bus of dbus-run-session
alive and prints "bus ADDRESS PID". Runs until it is terminated.
"""
import os
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

items = []


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append(service)
        invocation.return_value(None)
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        say("registered %s %s" % (service, sender))
    else:
        invocation.return_value(None)


def prop(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def announce(*_):
    say("bus %s %d" % (os.environ["DBUS_SESSION_BUS_ADDRESS"], os.getpid()))


def main():
    loop = GLib.MainLoop()
    if "--hold" in sys.argv:
        announce()
        loop.run()
        return
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], call, prop, None)
    Gio.bus_own_name_on_connection(conn, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   announce, None)
    loop.run()


main()
