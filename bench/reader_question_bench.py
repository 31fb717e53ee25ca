#!/usr/bin/python3
"""How long the accessibility reader takes to answer one question about a focused field.

Three applications are started in turn, each with a field in front holding "hello world",
"world" selected: a GTK 3 text view (the road bench's target pad), Firefox and GNOME Web (a
local page's textarea). In each of several rounds every reader given, in turn, is started
afresh and, once it has met the registry, asked what a dictation asks: the selection (its
first question, a fresh search for the focused field), ten more selections (the kept
answer), then the caret ten times. The median and the largest time of the first question,
and the medians of the later ones, are reported per application and reader, with what the
selection answers said, so two builds compare in one run and a wrong answer shows.

    scripts/with-desktop /usr/bin/python3 bench/reader_question_bench.py READER [READER...]

READER: a vocalith-accessibility-reader executable. Run with Debian's python3.
ROUNDS (environment, default 7): rounds per application (after one that warms it up).
"""
import collections
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("ROUNDS", "7"))
LATER = 10
WAIT_MS = 1500  # what the program waits for an answer
HERE = os.path.dirname(os.path.abspath(__file__))
PAD = os.path.join(HERE, "..", "build", "bench", "road_target_pad")

# The textarea fills the page, so a click anywhere in it lands there; the click (or F9) gives
# it "hello world" with "world" selected, and the title says so.
PAGE = """<!doctype html><meta charset=utf-8><title>Reader Bench</title>
<style>html,body{margin:0;height:100%} textarea{box-sizing:border-box;width:100%;height:100%;font:20px sans-serif}</style>
<textarea id=area></textarea>
<script>
const area = document.getElementById('area');
const ready = () => setTimeout(() => {
  area.focus();
  area.value = 'hello world';
  area.setSelectionRange(6, 11);
  document.title = 'Reader Bench ready';
}, 0);
document.addEventListener('mouseup', ready);
document.addEventListener('keydown', e => { if (e.key === 'F9') { e.preventDefault(); ready(); } }, true);
</script>"""


class Reader:
    def __init__(self, path):
        ours, theirs = socket.socketpair()
        self.process = subprocess.Popen([path], stdin=theirs, stdout=theirs)
        theirs.close()
        ours.settimeout(10)  # a stuck reader fails the bench rather than hanging it
        self.socket = ours
        self.lines = ours.makefile("r")
        self.next_id = 0

    def ask(self, what, pid, first=False):
        self.next_id += 1
        until = int(time.monotonic() * 1000) + WAIT_MS
        line = json.dumps({"id": self.next_id, "ask": what, "pid": pid, "until": until, "first": first})
        self.socket.sendall(line.encode() + b"\n")
        while True:
            text = self.lines.readline()
            if not text:
                raise RuntimeError("the reader ended")
            answer = json.loads(text)
            if answer.get("id") == self.next_id:
                return answer

    def timed(self, what, pid, first=False):
        start = time.perf_counter()
        answer = self.ask(what, pid, first)
        return (time.perf_counter() - start) * 1000, answer

    def close(self):
        self.lines.close()
        self.socket.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def sh(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout.strip()


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def window_named(title):
    return wait_for(lambda: sh("xdotool", "search", "--onlyvisible", "--name", title).split()[:1], 90,
                    f"a window named {title!r}")[0]


def front(window):
    if sh("xdotool", "getactivewindow") != window:
        sh("xdotool", "windowactivate", "--sync", window)


def click_middle(window):
    geometry = dict(l.split("=") for l in sh("xdotool", "getwindowgeometry", "--shell", window).split())
    sh("xdotool", "mousemove", "--window", window, str(int(geometry["WIDTH"]) // 2),
       str(int(geometry["HEIGHT"]) // 2), "click", "1")


def set_up_pad(window):
    sh("xdotool", "type", "--delay", "20", "hello world")
    sh("xdotool", "key", "shift+ctrl+Left")


def set_up_page(window):
    click_middle(window)
    if not sh("xdotool", "getwindowname", window).startswith("Reader Bench ready"):
        sh("xdotool", "key", "F9")


def wait_until_read(readers, window, pid, set_up):
    """Until a reader reads "world" back as the selection (an application puts its tree on the
    bus, or its field in it, seconds after its window shows on a busy machine)."""
    setup_readers = [Reader(path) for path in readers]
    try:
        end, again = time.monotonic() + 90, 0.0
        while time.monotonic() < end:
            if time.monotonic() > again:
                front(window)
                set_up(window)
                again = time.monotonic() + 10
            for reader in setup_readers:
                if reader.ask("selection", pid, first=True).get("selected") == "world":
                    return
            time.sleep(0.3)
        print(f"  (no reader read the selection 'world' back from pid {pid}; measuring anyway)", flush=True)
    finally:
        for reader in setup_readers:
            reader.close()


def said_by(answer, ask):
    if not answer["answered"]:
        return "(not answered)"
    if ask == "caret_rect":
        return str(answer["rect"]) if answer["rect"] else "(no rect)"
    return repr(answer["selected"])


def questions(path, pid):
    """One fresh reader's questions: how long each took and what the answers said."""
    times, said = collections.defaultdict(list), collections.defaultdict(collections.Counter)
    reader = Reader(path)
    try:
        reader.ask("selection", os.getpid())  # past its start: it has met the registry
        for kind, ask, count in (("first", "selection", 1), ("later", "selection", LATER),
                                 ("caret", "caret_rect", LATER)):
            for _ in range(count):
                ms, answer = reader.timed(ask, pid, first=kind == "first")
                times[kind].append(ms)
                said[kind][said_by(answer, ask)] += 1
    finally:
        reader.close()
    return times, said


def rounds(readers, window, pid):
    """The first round only warms the application up (still settling after its start, it
    answers slowly and now and then finds no caret); the readers' order turns each round, so
    none is always the first to meet the application."""
    times = {r: collections.defaultdict(list) for r in readers}
    said = {r: collections.defaultdict(collections.Counter) for r in readers}
    for round_ in range(ROUNDS + 1):
        for path in readers[round_ % len(readers):] + readers[:round_ % len(readers)]:
            front(window)
            t, s = questions(path, pid)
            if round_ == 0:
                print(f"  warm-up, {path}: {', '.join(f'{k}: {words(c)}' for k, c in s.items())}", flush=True)
                continue
            for kind in t:
                times[path][kind] += t[kind]
                said[path][kind].update(s[kind])
    return times, said


def words(counter):
    return ", ".join(f"{k} x{n}" for k, n in counter.most_common(3)) + (" ..." if len(counter) > 3 else "")


def end(app):
    """Ends the application and whatever of its session outlives it, and reaps them (they
    are this process's children: see main)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(app.pid, sig)
        except ProcessLookupError:
            break
        try:
            app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        time.sleep(0.5)
    app.wait()
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


def main():
    readers = sys.argv[1:]
    if not readers:
        sys.exit(__doc__)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so the apps are ended below
    # The helpers an application leaves behind as it ends become ours to reap, not zombies.
    ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
    root = tempfile.mkdtemp(prefix="reader-bench.", dir=os.environ.get("XDG_RUNTIME_DIR"))
    with open(os.path.join(root, "page.html"), "w") as f:
        f.write(PAGE)
    profile = os.path.join(root, "firefox")
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for pref, value in (("browser.shell.checkDefaultBrowser", "false"),
                            ("browser.aboutwelcome.enabled", "false"),
                            ("browser.startup.homepage_override.mstone", '"ignore"'),
                            ("datareporting.policy.dataSubmissionEnabled", "false"),
                            ("toolkit.telemetry.reportingpolicy.firstRun", "false")):
            f.write(f"user_pref(\"{pref}\", {value});\n")
    page = "file://" + os.path.join(root, "page.html")
    apps = (("GTK 3 text view", [PAD], "^Road Bench Target$", set_up_pad),
            ("Firefox", ["firefox-esr", "--no-remote", "--profile", profile, page], "^Reader Bench", set_up_page),
            ("GNOME Web", ["epiphany-browser", "--profile=" + os.path.join(root, "web"), page], "^Reader Bench",
             set_up_page))
    rows = []
    try:
        for name, command, title, set_up in apps:
            print(f"{name}: starting", flush=True)
            # A session of its own: its helpers (content and web processes) end with it.
            app = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                window = window_named(title)
                pid = int(sh("xdotool", "getwindowpid", window) or app.pid)
                wait_until_read(readers, window, pid, set_up)
                times, said = rounds(readers, window, pid)
            except (OSError, RuntimeError, ValueError) as e:  # the next application may still run
                print(f"{name}: failed: {e}", flush=True)
                continue
            finally:
                end(app)
            for path in readers:
                t = times[path]
                rows.append((name, path, statistics.median(t["first"]), max(t["first"]),
                             statistics.median(t["later"]), statistics.median(t["caret"]),
                             words(said[path]["first"]), words(said[path]["later"]), words(said[path]["caret"])))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"\nTimes in ms; {ROUNDS} rounds, each a fresh reader: its first selection question, "
          f"then {LATER} selections and {LATER} carets.")
    print(f"{'application':<16} {'first med':>9} {'first max':>9} {'sel med':>8} {'caret med':>9}  reader")
    for name, path, first, largest, later, caret, *_ in rows:
        print(f"{name:<16} {first:9.1f} {largest:9.1f} {later:8.2f} {caret:9.2f}  {path}")
    print("\nWhat the answers said (first selection; later selections; carets):")
    for name, path, *_, first, later, caret in rows:
        print(f"{name:<16} {path}\n    first: {first}\n    later: {later}\n    caret: {caret}")


if __name__ == "__main__":
    main()
