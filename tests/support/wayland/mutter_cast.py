#!/usr/bin/python3
"""A screen cast of the Wayland test desktop's monitor through mutter's own interfaces
(which ask nobody), for tests of the PipeWire capture stream. Prints "node ID" once the
cast's PipeWire node exists, then follows commands on standard input, one a line:

  move X Y     the pointer to X, Y (the cursor is drawn into the cast, so it changes)
  stop         ends the cast (its node goes away), as end of input does

and answers each with "ok".
"""
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    rd = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                        "org.gnome.Mutter.RemoteDesktop")
    rd_object = bus.get_object("org.gnome.Mutter.RemoteDesktop", rd.CreateSession())
    session = dbus.Interface(rd_object, "org.gnome.Mutter.RemoteDesktop.Session")
    session_id = dbus.Interface(rd_object, "org.freedesktop.DBus.Properties").Get(
        "org.gnome.Mutter.RemoteDesktop.Session", "SessionId")
    sc = dbus.Interface(bus.get_object("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast"),
                        "org.gnome.Mutter.ScreenCast")
    cast = dbus.Interface(bus.get_object("org.gnome.Mutter.ScreenCast",
                                         sc.CreateSession({"remote-desktop-session-id": session_id})),
                          "org.gnome.Mutter.ScreenCast.Session")
    # Cursor mode 1: drawn into the frames.
    stream = cast.RecordMonitor("", {"cursor-mode": dbus.UInt32(1)})
    loop = GLib.MainLoop()
    node = []

    def added(n):
        node.append(int(n))
        loop.quit()

    bus.add_signal_receiver(added, "PipeWireStreamAdded", "org.gnome.Mutter.ScreenCast.Stream", None, stream)
    session.Start()
    GLib.timeout_add_seconds(20, loop.quit)
    loop.run()
    if not node:
        print("no screen cast stream", file=sys.stderr)
        return 1
    print("node %d" % node[0], flush=True)
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "move" and len(words) == 3:
                session.NotifyPointerMotionAbsolute(stream, float(words[1]), float(words[2]))
            elif words[0] == "stop":
                break
            print("ok", flush=True)
    finally:
        try:
            session.Stop()
        except dbus.DBusException:
            pass
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
