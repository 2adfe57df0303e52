#!/usr/bin/python3
"""A Wayland text client for the input tests: one full-screen GTK 4 window with a text view
that has the keyboard focus. Writes one JSON object per line to the file given:
  {"event": "ready"}
  {"event": "motion", "x": .., "y": ..}              pointer position in the window (= monitor)
  {"event": "press"|"release", "button": n, "x": .., "y": ..}
  {"event": "scroll", "dx": .., "dy": .., "unit": "surface"|"wheel"}
  {"event": "text", "text": ".."}                    the whole text after each change
Usage: input_client.py OUTPUT_FILE [text|pointer]
In pointer mode the window holds a plain drawing area (no context menu takes the pointer).
"""
import json
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, Gtk  # noqa: E402

out = open(sys.argv[1], "a", buffering=1)
mode = sys.argv[2] if len(sys.argv) > 2 else "text"


def emit(**fields):
    out.write(json.dumps(fields, ensure_ascii=False) + "\n")


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title="tessary input client")
    if mode == "pointer":
        view = Gtk.DrawingArea()
        view.set_focusable(True)
    else:
        view = Gtk.TextView()
        view.set_monospace(True)
        buffer = view.get_buffer()
        buffer.connect("changed", lambda b: emit(event="text",
                                                 text=b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    window.set_child(view)

    motion = Gtk.EventControllerMotion()
    motion.connect("enter", lambda c, x, y: emit(event="motion", x=x, y=y))
    motion.connect("motion", lambda c, x, y: emit(event="motion", x=x, y=y))
    window.add_controller(motion)

    # One gesture per button, so a click of one never cancels the other's.
    for button in (1, 2, 3):
        click = Gtk.GestureClick()
        click.set_button(button)
        click.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
        click.connect("pressed", lambda g, n, x, y, b=button: emit(event="press", button=b, x=x, y=y))
        click.connect("released", lambda g, n, x, y, b=button: emit(event="release", button=b, x=x, y=y))
        window.add_controller(click)

    scroll = Gtk.EventControllerScroll.new(Gtk.EventControllerScrollFlags.BOTH_AXES)
    scroll.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)

    def scrolled(controller, dx, dy):
        unit = "surface" if controller.get_unit() == Gdk.ScrollUnit.SURFACE else "wheel"
        emit(event="scroll", dx=dx, dy=dy, unit=unit)
        return False

    scroll.connect("scroll", scrolled)
    window.add_controller(scroll)

    window.fullscreen()
    window.present()
    view.grab_focus()
    emit(event="ready")


app = Gtk.Application(application_id="tessary.test.InputClient")
app.connect("activate", activate)
app.run([])
