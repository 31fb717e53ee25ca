#!/usr/bin/python3
"""The cost to an application of the pill's samples while nothing of it has the focus.

A GTK 3 window of 6000 labels in rows of 100, active, nothing in it focused (labels take no
focus), is asked
what a six-second dictation asks: one selection read at its start, then the caret seven times
a second, as the pill's placement does. Each accessibility reader given is asked in turn,
several rounds, and the window's own processor time during the dictation is reported (the
median and the largest of the rounds), so two builds compare in one run.

    scripts/with-desktop bench/nothing_focused_bench.py READER [READER...]

READER: a vocalith-accessibility-reader executable. Run with Debian's python3 (python3-gi).
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import time

LABELS = int(os.environ.get("LABELS", "6000"))
SECONDS = 6.0
SAMPLES_PER_SECOND = 7
ROUNDS = int(os.environ.get("ROUNDS", "5"))

WINDOW = f"""
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
window = Gtk.Window(title='Nothing Focused Bench')
rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for r in range(({LABELS} + 99) // 100):
    row = Gtk.Box()
    for i in range(min(100, {LABELS} - 100 * r)):
        row.pack_start(Gtk.Label(label='label %d' % (100 * r + i)), False, False, 2)
    rows.pack_start(row, False, False, 0)
scroll = Gtk.ScrolledWindow()
scroll.set_can_focus(False)
scroll.add(rows)
scroll.get_child().set_can_focus(False)
window.add(scroll)
window.set_default_size(800, 600)
window.connect('destroy', Gtk.main_quit)
window.show_all()
window.present()
GLib.idle_add(lambda: print('ready', flush=True))
Gtk.main()
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Reader:
    def __init__(self, path):
        ours, theirs = socket.socketpair()
        self.process = subprocess.Popen([path], stdin=theirs, stdout=theirs)
        theirs.close()
        self.socket = ours
        self.lines = ours.makefile("r")
        self.next_id = 0

    def ask(self, what, pid, first=False):
        self.next_id += 1
        until = int((time.monotonic() + 1.5) * 1000)
        line = json.dumps({"id": self.next_id, "ask": what, "pid": pid, "until": until, "first": first})
        self.socket.sendall(line.encode() + b"\n")
        while True:
            answer = json.loads(self.lines.readline())
            if answer.get("id") == self.next_id:
                return answer

    def close(self):
        self.lines.close()
        self.socket.close()
        self.process.wait()


said = set()  # what the first questions' answers said


def dictation(reader, pid):
    """The window's processor time over one dictation's questions, and how many were answered.
    As the program does, an application that did not answer is not asked again in the
    dictation."""
    before = cpu_seconds(pid)
    start = time.monotonic()
    first = reader.ask("selection", pid, first=True)
    answered = first["answered"]
    said.add(first["none"] if answered else "did not answer")
    asked = 1
    while answered and time.monotonic() - start < SECONDS:
        time.sleep(max(0.0, start + asked / SAMPLES_PER_SECOND - time.monotonic()))
        answered = reader.ask("caret_rect", pid)["answered"]
        asked += 1
    time.sleep(max(0.0, start + SECONDS - time.monotonic()))
    return cpu_seconds(pid) - before, asked


def main():
    readers = sys.argv[1:]
    if not readers:
        sys.exit(__doc__)
    window = subprocess.Popen(["/usr/bin/python3", "-c", WINDOW], stdout=subprocess.PIPE, text=True)
    try:
        assert window.stdout.readline().strip() == "ready"
        time.sleep(2)  # its tree on the bus
        spent = {r: [] for r in readers}
        asked = {r: [] for r in readers}
        for _ in range(ROUNDS):
            for path in readers:
                reader = Reader(path)
                reader.ask("selection", os.getpid())  # past its start: it has met the registry
                seconds, questions = dictation(reader, window.pid)
                spent[path].append(seconds)
                asked[path].append(questions)
                reader.close()
        for path in readers:
            s = spent[path]
            print(f"{path}: the window's processor time in a {SECONDS:.0f} s dictation: "
                  f"median {statistics.median(s):.2f} s, largest {max(s):.2f} s, smallest {min(s):.2f} s; "
                  f"questions asked {min(asked[path])}-{max(asked[path])} ({ROUNDS} rounds)", flush=True)
        print("the first questions said:", ", ".join(sorted(said)))
    finally:
        window.terminate()
        window.wait()


if __name__ == "__main__":
    main()
