"""A small GTK 3 application for the text-focus tests: two text entries and a button in one window.

GTK 3 publishes its widgets on the accessibility bus by itself (its ATK bridge), so this is a real
accessible application. Usage: text_entry_app.py X Y (where to place the window on the screen).

It reads commands on standard input, one a line, and answers each with one JSON line on standard output
once the change is made:
  focus first|second|button   move the keyboard focus
  select START END            in the focused entry: selection bound at START, cursor at END
The answer (and the first line, once the window has the focus) holds the window's X id, the entries'
rectangles relative to the window, and for the focused entry where GTK draws the insertion point at
every character offset ("offsets": [[x, y, height], ...] relative to the window).
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk, Pango  # noqa: E402

window = Gtk.Window(title="text focus")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
first = Gtk.Entry()
first.set_text("hello world")
second = Gtk.Entry()
second.set_text("second field")
button = Gtk.Button(label="Press")
for widget in (first, second, button):
    box.pack_start(widget, False, False, 0)
window.add(box)
window.set_default_size(320, 120)
# No window manager runs: the window lands where it is asked to.
window.move(int(sys.argv[1]), int(sys.argv[2]))
widgets = {"first": first, "second": second, "button": button}


def rectangle(widget):
    x, y = widget.translate_coordinates(window, 0, 0)
    allocation = widget.get_allocation()
    return [x, y, allocation.width, allocation.height]


def insertion_points(entry):
    # Where GTK draws the cursor before each character (and after the last), in window coordinates.
    layout = entry.get_layout()
    layout_x, layout_y = entry.get_layout_offsets()
    text = entry.get_text()
    points = []
    for offset in range(len(text) + 1):
        index = len(text[:offset].encode("utf-8"))
        strong, _ = layout.get_cursor_pos(index)
        x, y = entry.translate_coordinates(
            window, layout_x + strong.x // Pango.SCALE, layout_y + strong.y // Pango.SCALE)
        points.append([x, y, strong.height // Pango.SCALE])
    return points


def report():
    focused = window.get_focus()
    answer = {
        "window": window.get_window().get_xid(),
        "first": rectangle(first),
        "second": rectangle(second),
        "active": window.is_active(),
        "focus": next((name for name, w in widgets.items() if w is focused), None),
    }
    if isinstance(focused, Gtk.Entry):
        answer["offsets"] = insertion_points(focused)
    print(json.dumps(answer), flush=True)


def command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if words[0] == "focus":
        widgets[words[1]].grab_focus()
    elif words[0] == "select":
        window.get_focus().select_region(int(words[1]), int(words[2]))
    # Answer once GTK has handled the change and drawn it.
    GLib.idle_add(lambda: report() and False, priority=GLib.PRIORITY_LOW)
    return True


def focus_window():
    # Without a window manager nobody gives the window the keyboard focus; it takes it itself.
    if not window.is_active():
        window.get_window().focus(Gdk.CURRENT_TIME)
        return True
    first.grab_focus()
    first.set_position(5)
    GLib.idle_add(lambda: report() and False, priority=GLib.PRIORITY_LOW)
    return False


window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(50, focus_window)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
