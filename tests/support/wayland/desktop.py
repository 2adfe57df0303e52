#!/usr/bin/python3
"""Plays the user at the Wayland test desktop of scripts/wayland-session, through mutter's
own screen cast and remote desktop interfaces (which ask nobody):

  desktop.py shot PATH                  one frame of the monitor as PNG
  desktop.py consent allow|screen|deny  waits for the portal's consent dialog and answers it:
                                        allow = share the screen and allow remote interaction,
                                        screen = share the screen only, deny = Cancel
  desktop.py dialog                     exits 0 when the consent dialog shows, 1 when not

Exit status 0 on success; 3 when no dialog appeared in time.
"""
import sys
import time

import dbus
import gi
from dbus.mainloop.glib import DBusGMainLoop

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

BTN_LEFT = 0x110
# The GNOME portal's dialog: its blue "Share" button, and the switch "Allow remote
# interaction" and "Cancel" relative to that button's centre.
SHARE_BLUE = (53, 132, 228)
SWITCH_OFFSET = (-22, 200)
CANCEL_OFFSET = (-422, 0)


class Desktop:
    def __init__(self):
        DBusGMainLoop(set_as_default=True)
        Gst.init(None)
        self.bus = dbus.SessionBus()
        rd = dbus.Interface(self.bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                            "org.gnome.Mutter.RemoteDesktop")
        rd_path = rd.CreateSession()
        rd_object = self.bus.get_object("org.gnome.Mutter.RemoteDesktop", rd_path)
        self.rd = dbus.Interface(rd_object, "org.gnome.Mutter.RemoteDesktop.Session")
        session_id = dbus.Interface(rd_object, "org.freedesktop.DBus.Properties").Get(
            "org.gnome.Mutter.RemoteDesktop.Session", "SessionId")
        sc = dbus.Interface(self.bus.get_object("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast"),
                            "org.gnome.Mutter.ScreenCast")
        sc_path = sc.CreateSession({"remote-desktop-session-id": session_id})
        sc_session = dbus.Interface(self.bus.get_object("org.gnome.Mutter.ScreenCast", sc_path),
                                    "org.gnome.Mutter.ScreenCast.Session")
        self.stream = sc_session.RecordMonitor("", {"cursor-mode": dbus.UInt32(0)})
        loop = GLib.MainLoop()
        node = []

        def added(n):
            node.append(int(n))
            loop.quit()

        self.bus.add_signal_receiver(added, "PipeWireStreamAdded", "org.gnome.Mutter.ScreenCast.Stream", None,
                                     self.stream)
        self.rd.Start()
        GLib.timeout_add_seconds(10, loop.quit)
        loop.run()
        if not node:
            raise SystemExit("no screen cast stream")
        # The cast sends frames on damage only: keepalive re-sends the last one.
        self.pipeline = Gst.parse_launch(
            "pipewiresrc path=%d keepalive-time=250 always-copy=true ! videoconvert ! "
            "video/x-raw,format=RGB ! appsink name=sink max-buffers=1 drop=true sync=false" % node[0])
        self.sink = self.pipeline.get_by_name("sink")
        self.pipeline.set_state(Gst.State.PLAYING)

    def close(self):
        self.pipeline.set_state(Gst.State.NULL)
        try:
            self.rd.Stop()
        except dbus.DBusException:
            pass

    def frame(self, timeout=2.0):
        sample = self.sink.emit("try-pull-sample", int(timeout * Gst.SECOND))
        if sample is None:
            return None
        caps = sample.get_caps().get_structure(0)
        width, height = caps.get_value("width"), caps.get_value("height")
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        data = bytes(info.data)
        buffer.unmap(info)
        stride = len(data) // height
        return width, height, stride, data

    def share_button(self, frame):
        """The centre of the dialog's blue "Share" button, or None: a blue patch of a
        button's size with the dialog's light background right below it."""
        width, height, stride, data = frame

        def pixel(x, y):
            i = y * stride + 3 * x
            return data[i], data[i + 1], data[i + 2]

        cell = 8
        cells = set()
        for y in range(0, height, 2):
            for x in range(0, width, 2):
                r, g, b = pixel(x, y)
                if abs(r - SHARE_BLUE[0]) < 12 and abs(g - SHARE_BLUE[1]) < 12 and abs(b - SHARE_BLUE[2]) < 12:
                    cells.add((x // cell, y // cell))
        seen = set()
        for start in cells:
            if start in seen:
                continue
            stack, group = [start], []
            seen.add(start)
            while stack:
                cx, cy = stack.pop()
                group.append((cx, cy))
                for nx, ny in ((cx + 1, cy), (cx - 1, cy), (cx, cy + 1), (cx, cy - 1)):
                    if (nx, ny) in cells and (nx, ny) not in seen:
                        seen.add((nx, ny))
                        stack.append((nx, ny))
            x0 = min(c[0] for c in group) * cell
            x1 = (max(c[0] for c in group) + 1) * cell
            y0 = min(c[1] for c in group) * cell
            y1 = (max(c[1] for c in group) + 1) * cell
            if not (40 <= x1 - x0 <= 200 and 16 <= y1 - y0 <= 64):
                continue
            below = y1 + 24
            if below < height and all(channel > 225 for channel in pixel((x0 + x1) // 2, below)):
                return (x0 + x1) / 2, (y0 + y1) / 2
        return None

    def wait_dialog(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frame = self.frame()
            if frame is not None:
                button = self.share_button(frame)
                if button:
                    return button
            time.sleep(0.2)
        return None

    def click(self, x, y):
        self.rd.NotifyPointerMotionAbsolute(self.stream, float(x), float(y))
        time.sleep(0.15)
        self.rd.NotifyPointerButton(dbus.Int32(BTN_LEFT), True)
        time.sleep(0.05)
        self.rd.NotifyPointerButton(dbus.Int32(BTN_LEFT), False)
        time.sleep(0.3)

    def shot(self, path):
        frame = self.frame(5.0)
        if frame is None:
            raise SystemExit("no frame")
        width, height, stride, data = frame
        with open(path, "wb") as out:
            out.write(b"P6\n%d %d\n255\n" % (width, height))
            for y in range(height):
                out.write(data[y * stride:y * stride + 3 * width])


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    desktop = Desktop()
    try:
        if sys.argv[1] == "shot":
            desktop.shot(sys.argv[2])
            return 0
        if sys.argv[1] == "dialog":
            return 0 if desktop.wait_dialog(1.0) else 1
        if sys.argv[1] == "consent":
            answer = sys.argv[2]
            for _attempt in range(4):
                button = desktop.wait_dialog(60)
                if not button:
                    return 3
                x, y = button
                # The compositor may drop a new device's first event: point first.
                desktop.rd.NotifyPointerMotionAbsolute(desktop.stream, 10.0, 10.0)
                if answer == "allow":
                    desktop.click(x + SWITCH_OFFSET[0], y + SWITCH_OFFSET[1])
                    desktop.click(x, y)
                elif answer == "screen":
                    desktop.click(x, y)
                else:
                    desktop.click(x + CANCEL_OFFSET[0], y + CANCEL_OFFSET[1])
                # Answered when the dialog is gone.
                for _ in range(10):
                    frame = desktop.frame()
                    if frame is not None and not desktop.share_button(frame):
                        return 0
                    time.sleep(0.2)
            return 1
        print(__doc__, file=sys.stderr)
        return 2
    finally:
        desktop.close()


if __name__ == "__main__":
    sys.exit(main())
